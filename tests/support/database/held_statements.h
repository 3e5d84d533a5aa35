#pragma once
/// Statements the database holds until the test releases them: what a hung server or a trigger
/// that never ends looks like to the connection that waits on it. The loops read a release
/// table that another connection commits a row into (read committed sees it at once).

#include "data/local_data_set.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace eqir::test {

class THeldStatements {
public:
    /// Makes the release table through `admin`, which the releases use from then on.
    explicit THeldStatements(TLocalDataSet& admin) : admin_(admin) {
        admin_.Attachment()->ExecuteImmediate("CREATE TABLE HELD_RELEASE (X INTEGER)");
    }
    ~THeldStatements() { Release(); }
    THeldStatements(const THeldStatements&) = delete;
    THeldStatements& operator=(const THeldStatements&) = delete;

    /// A PSQL statement that loops until released; its block declares "i INTEGER".
    static std::string Loop() {
        return "WHILE (NOT EXISTS (SELECT 1 FROM HELD_RELEASE)) DO i = 1 - i;";
    }
    /// A selectable procedure `name` (column N) that gives rows until released: a select that
    /// sorts them ("SELECT N FROM <name> ORDER BY N") does all its work when its cursor opens.
    void HoldRows(const std::string& name) {
        admin_.Attachment()->ExecuteImmediate(
            "CREATE PROCEDURE " + name +
            " RETURNS (N INTEGER) AS DECLARE i INTEGER = 0; BEGIN "
            "N = 0; WHILE (NOT EXISTS (SELECT 1 FROM HELD_RELEASE)) DO BEGIN N = N + 1; "
            "SUSPEND; END END");
    }
    /// A trigger that holds every `event` ("INSERT", "UPDATE") on `table` until released.
    void HoldOn(const std::string& table, const std::string& event) {
        admin_.Attachment()->ExecuteImmediate(
            "CREATE TRIGGER HELD_" + table + " FOR " + table + " ACTIVE BEFORE " + event +
            " AS DECLARE i INTEGER = 0; BEGIN " + Loop() + " END");
    }
    /// Ends every held statement, now and later.
    void Release() {
        std::lock_guard<std::mutex> lock(releaseLock_);
        if (!released_)
            admin_.Attachment()->ExecuteImmediate("INSERT INTO HELD_RELEASE (X) VALUES (1)");
        released_ = true;
    }
    bool Released() {
        std::lock_guard<std::mutex> lock(releaseLock_);
        return released_;
    }

    /// Runs `call`; when it has not returned after `rescue`, releases what holds it, so that a
    /// call nothing else ends fails its test instead of hanging it.
    void RunRescued(const std::function<void()>& call, std::chrono::milliseconds rescue) {
        std::mutex doneLock;
        std::condition_variable doneChanged;
        bool done = false;
        std::thread rescuer([&] {
            std::unique_lock<std::mutex> lock(doneLock);
            if (!doneChanged.wait_for(lock, rescue, [&] { return done; })) {
                ADD_FAILURE() << "still held after " << rescue.count() << " ms: released";
                Release();
            }
        });
        std::exception_ptr raised;
        try {
            call();
        } catch (...) {
            raised = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(doneLock);
            done = true;
        }
        doneChanged.notify_all();
        rescuer.join();
        if (raised)
            std::rethrow_exception(raised);
    }

private:
    TLocalDataSet& admin_;
    std::mutex releaseLock_;
    bool released_ = false;
};

} // namespace eqir::test
