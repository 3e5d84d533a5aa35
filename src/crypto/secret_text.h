#pragma once
/// A PIN or password held in memory: wiped when it changes or goes away, never printed.

#include <openssl/crypto.h>

#include <string>
#include <string_view>

namespace eqir {

class TSecretText {
public:
    TSecretText() = default;
    explicit TSecretText(std::string_view text) : text_(text) {}
    TSecretText(const TSecretText& other) : text_(other.text_) {}
    TSecretText& operator=(const TSecretText& other) {
        if (this != &other)
            Assign(other.text_);
        return *this;
    }
    ~TSecretText() { Clear(); }

    void Assign(std::string_view text) {
        Clear();
        text_.assign(text);
    }
    /// Overwrites the bytes before letting them go.
    void Clear() {
        if (text_.capacity() > 0)
            OPENSSL_cleanse(text_.data(), text_.capacity());
        text_.clear();
    }
    bool Empty() const { return text_.empty(); }
    const std::string& Reveal() const { return text_; }

private:
    std::string text_;
};

} // namespace eqir
