// A proxy's answer to CONNECT as the tunnel reads it: the header block is found, parsed and
// judged for every authentication state, and an NTLM challenge is parsed and answered. Bad
// input may be refused (ENTLMError), never crash, and the parser keeps its own promises.

#include "net/ntlm.h"
#include "net/proxy_answer.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace eqir;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t length = ProxyAnswerHeaderLength(input);
    if (length > input.size())
        std::abort();
    const std::string_view head =
        length != 0 ? input.substr(0, length) : input.substr(0, MaxProxyAnswerHeaderSize);
    const TProxyAnswer answer = ParseProxyAnswer(head);
    if (answer.StatusCode < 0 || answer.StatusCode > 999)
        std::abort();
    for (int state = 0; state <= 3; ++state) {
        const TTunnelDecision decision = DecideTunnelStep(answer, state);
        if (decision.Step == TTunnelStep::Open && answer.StatusCode != 200)
            std::abort();
        if (decision.Step != TTunnelStep::SendAuthenticate)
            continue;
        if (state != 2 || decision.Challenge.empty())
            std::abort();
        try {
            const TNTLMChallenge challenge = TNTLM::ParseChallengeMessage(decision.Challenge);
            if (challenge.Challenge.size() != 8 || challenge.Message.size() < NTLMChallengeMinSize)
                std::abort();
            TNTLMResponseOptions options;
            options.Timestamp = 1;
            options.ClientChallenge = std::string(8, 'c');
            TNTLM::BuildAuthenticateMessage("DOMAIN", "WS", challenge, "pw", "user", options);
        } catch (const ENTLMError&) {
        }
    }
    // The raw bytes as a type 2 message's Base64 text.
    try {
        TNTLM::ParseChallengeMessage(input);
    } catch (const ENTLMError&) {
    }
    return 0;
}
