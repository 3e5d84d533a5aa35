// Filing message speed on one core: building and hashing "pdat" requests of 100,000 bytes
// (MB/s of request bytes) and reading 432-byte answer headers (headers per second). Prints
// the best of a few runs.

#include "best_seconds.h"
#include "filing/zaze/zaze_message.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace {

using eqir::bench::BestSeconds;

constexpr std::size_t DivisionSize = 100000;
constexpr int Requests = 5000; // 500 MB of divisions per run
constexpr int Answers = 2'000'000;

} // namespace

int main() {
    std::string division(DivisionSize, '\0');
    for (std::size_t i = 0; i < division.size(); ++i)
        division[i] = static_cast<char>(i * 131 + 7);

    eqir::TZazeRequestBuilder builder;
    std::size_t bytes = 0;
    const double build = BestSeconds([&] {
        bytes = 0;
        for (int i = 0; i < Requests; ++i) {
            division[0] = static_cast<char>(i); // a different division each time
            bytes +=
                builder
                    .BuildDivision(eqir::TZazeType::Data, 500'000'000, i * DivisionSize, division)
                    .size();
        }
    });
    std::printf("pdat requests of %zu bytes built and hashed: %.0f MB/s (%.0f requests/s)\n",
                DivisionSize, bytes / build / 1e6, Requests / build);

    // Answers as the office sends them: a few codes, read as answers to "pdat".
    std::string answers[4];
    const std::uint16_t codes[4] = {0x0000, 0x8001, 0xFFFD, 0x0000};
    for (int k = 0; k < 4; ++k) {
        eqir::TZazeHeader header;
        header.SetText(eqir::TZazeField::TransactionType, "pdat");
        header.SetCode(eqir::TZazeField::DivisionRC, codes[k]);
        header.SetText(eqir::TZazeField::Message, "Division accepted by the receiving office");
        answers[k] = eqir::SealZazeMessage(header, {});
    }
    long successes = 0;
    const double read = BestSeconds([&] {
        successes = 0;
        std::uint64_t blockSize = 100000;
        for (int i = 0; i < Answers; ++i) {
            const auto answer =
                eqir::ReadZazeAnswer(eqir::TZazeType::Data, answers[i & 3], blockSize);
            successes += answer.Status == eqir::TZazeStatus::Success;
        }
    });
    std::printf("432-byte answer headers read: %.2f million/s (%ld successes)\n",
                Answers / read / 1e6, successes);
    return successes == Answers / 2 ? 0 : 1;
}
