#include "server/corba/corba_message_bound.h"

// The broker's internal headers need this order.
// clang-format off
#include <omniORB4/CORBA.h>
#include <omniORB4/IOP_S.h>
#include <omniORB4/callDescriptor.h>
#include <omniORB4/internal/giopStream.h>
#include <omniORB4/internal/giopStrand.h>
#include <omniORB4/internal/GIOP_S.h>
#include <omniORB4/internal/orbParameters.h>
// clang-format on

#include <cstring>

namespace eqir {
namespace {

// The broker counts the size of a request read so far, and knows whether fragments follow,
// but keeps both to itself, and holds every request to one bound of its own. Named through
// the template rule that lets an explicit instantiation name a private member, they let a
// request be held to a bound of its own (see HoldCorbaRequestTo).
template <class Tag, typename Tag::Type Member> struct TCorbaStreamField {
    friend typename Tag::Type CorbaStreamField(Tag) { return Member; }
};
struct TCorbaSizeSoFar {
    using Type = CORBA::ULong omni::giopStream::*;
    friend Type CorbaStreamField(TCorbaSizeSoFar);
};
struct TCorbaMoreToCome {
    using Type = CORBA::Boolean omni::giopStream::*;
    friend Type CorbaStreamField(TCorbaMoreToCome);
};
template struct TCorbaStreamField<TCorbaSizeSoFar, &omni::giopStream::pd_inputMessageSize>;
template struct TCorbaStreamField<TCorbaMoreToCome,
                                  &omni::giopStream::pd_inputExpectAnotherFragment>;

CORBA::ULong& CorbaSizeSoFar(omni::GIOP_S& request) {
    return static_cast<omni::giopStream&>(request).*CorbaStreamField(TCorbaSizeSoFar{});
}

bool CorbaMoreToCome(omni::GIOP_S& request) {
    return static_cast<omni::giopStream&>(request).*CorbaStreamField(TCorbaMoreToCome{});
}

/// The request being read on this thread and its bound.
struct TCorbaRequestBound {
    omni::GIOP_S* Request = nullptr;
    std::size_t Bound = 0;
    /// Added to the broker's count of the request's size, so that its own bound meets ours.
    CORBA::ULong Added = 0;
    /// Its announced size is past the bound.
    bool Over = false;
};
thread_local TCorbaRequestBound t_corbaRequestBound;

/// Holds the request on this thread to `bound`. A whole message announces its size in its
/// header; one in fragments does not, and the broker checks its size against its own bound as
/// each fragment comes, and lets a string's length be at most what that bound leaves: counted
/// as larger by the difference, the request meets the broker's bound where it passes ours, and
/// no string longer than ours is made.
void HoldCorbaRequestTo(std::size_t bound) {
    TCorbaRequestBound& held = t_corbaRequestBound;
    CORBA::ULong& size = CorbaSizeSoFar(*held.Request);
    size -= held.Added;
    held.Bound = bound;
    held.Added = 0;
    held.Over = size > bound;
    const std::size_t broker = omni::orbParameters::giopMaxMsgSize;
    if (!held.Over && bound < broker && CorbaMoreToCome(*held.Request)) {
        held.Added = static_cast<CORBA::ULong>(broker - bound);
        size += held.Added;
    }
}

void NoLocalCall(omniCallDescriptor*, omniServant*) {}

/// The reply of one string, made without the servant.
class TCorbaTextAnswer : public omniCallDescriptor {
public:
    TCorbaTextAnswer(const char* operation, const std::string& text)
        : omniCallDescriptor(NoLocalCall, operation, std::strlen(operation) + 1, false, nullptr, 0,
                             true),
          text_(text) {}
    void marshalReturnedValues(cdrStream& stream) override { stream.marshalString(text_.c_str()); }

private:
    const std::string& text_;
};

} // namespace

void BoundCorbaRequest(omni::GIOP_S& request) {
    t_corbaRequestBound = {&request, 0, 0, false};
    HoldCorbaRequestTo(kCorbaMessageBeforeLogin);
}

void ForgetCorbaRequestBound() {
    t_corbaRequestBound = {};
}

void AllowLoggedInCorbaRequest() {
    const TCorbaRequestBound& held = t_corbaRequestBound;
    if (held.Request && held.Bound < kCorbaMessageLoggedIn)
        HoldCorbaRequestTo(kCorbaMessageLoggedIn);
}

std::size_t CorbaRequestOverBound() {
    const TCorbaRequestBound& held = t_corbaRequestBound;
    return held.Request && held.Over ? held.Bound : 0;
}

std::size_t CorbaRequestFailedAtBound(unsigned long minor) {
    const TCorbaRequestBound& held = t_corbaRequestBound;
    // Only a request held in fragments meets the broker's checks at its own bound: past it a
    // fragment fails the size, a string's length what is left.
    if (!held.Request || held.Added == 0)
        return 0;
    switch (minor) {
    case omni::MARSHAL_MessageSizeExceedLimit:
    case omni::MARSHAL_MessageSizeExceedLimitOnServer:
    case omni::MARSHAL_PassEndOfMessage:
        return held.Bound;
    default:
        return 0;
    }
}

void AnswerCorbaRequestWithText(const std::string& text) {
    omni::GIOP_S& request = *t_corbaRequestBound.Request;
    // What is left is read in pieces and dropped: past the bound nothing of it is kept.
    request.SkipRequestBody();
    TCorbaTextAnswer answer(request.operation(), text);
    request.calldescriptor(&answer);
    request.SendReply();
    request.calldescriptor(nullptr);
}

std::string CorbaMessageTooLargeText(std::size_t bound) {
    return "CORBA error: The message is larger than " + std::to_string(bound / 1024) + " KB";
}

} // namespace eqir
