#include "support/raw_giop.h"

#include <cstdint>
#include <stdexcept>

namespace eqir::test {
namespace {

constexpr std::string_view kGiopFactoryKey = "FGUIEngineFactory";
constexpr std::size_t kGiopHeaderBytes = 12;

std::string GiopULong(std::uint32_t v) {
    std::string bytes;
    for (int i = 0; i < 4; ++i)
        bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
    return bytes;
}

/// Padding of `text` to the next multiple of `alignment`, counted from the message's start.
void GiopAlign(std::string& text, std::size_t alignment) {
    text.append((alignment - text.size() % alignment) % alignment, '\0');
}

/// The message header: magic, version 1.2, little endian, the type, the body's length.
std::string GiopHeader(char type, std::size_t bodyBytes) {
    return std::string("GIOP\x01\x02\x01", 7) + type +
           GiopULong(static_cast<std::uint32_t>(bodyBytes));
}

/// Request id, the octets a request has next (`afterId`), target by object key (its discriminator,
/// then alignment), the factory's key.
std::string GiopFactoryTarget(std::string_view afterId) {
    return GiopULong(1) + std::string(afterId) + std::string(4, '\0') +
           GiopULong(static_cast<std::uint32_t>(kGiopFactoryKey.size())) +
           std::string(kGiopFactoryKey);
}

} // namespace

std::string FactoryLocateRequest() {
    const std::string body = GiopFactoryTarget("");
    return GiopHeader('\x03', body.size()) + body;
}

std::string FactoryRequestStart(std::string_view operation, std::size_t messageBytes,
                                std::size_t sentBytes) {
    // The header is written with a length of nought, filled in once the body is known.
    std::string message = GiopHeader('\x00', 0);
    // A response is expected; three reserved octets.
    message += GiopFactoryTarget(std::string("\x03\0\0\0", 4));
    GiopAlign(message, 4);
    message += GiopULong(static_cast<std::uint32_t>(operation.size() + 1));
    message += operation;
    message += '\0';
    GiopAlign(message, 4);
    message += GiopULong(0); // no service contexts
    GiopAlign(message, 8);   // the body
    const std::size_t argumentAt = message.size() + 4;
    if (messageBytes < argumentAt + 1 || sentBytes < argumentAt || sentBytes > messageBytes)
        throw std::invalid_argument("a GIOP request of " + std::to_string(messageBytes) +
                                    " bytes cannot start with " + std::to_string(sentBytes));
    message += GiopULong(static_cast<std::uint32_t>(messageBytes - argumentAt));
    message.replace(8, 4, GiopULong(static_cast<std::uint32_t>(messageBytes - kGiopHeaderBytes)));
    message.append(sentBytes - message.size(), 'x');
    return message;
}

} // namespace eqir::test
