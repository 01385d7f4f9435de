// The whole intake of one client request with this run's session key: the
// envelope decoded, the payload decrypted, parsed and validated, the
// processor document built, an approval read, and the reply framed and
// encrypted; or the clear error reply for whatever was refused.
//
// The first byte chooses how the rest is used:
//   even  the request text as the session cuts it from the wire; "\x11*\x12"
//         stands for this run's key block
//   odd   trace 0x1C payload: the payload is sealed with the session key
//         into a well-formed envelope, so mutations reach the parse
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "server/client_session.h"
#include "server/request.h"

namespace {

void CheckReply(const CRequest& request, const std::string& frame) {
    CheckAccountNotShown(request, CheckReplyFrame(frame));
    CheckCardFieldsMasked(CClientSession::MaskCardFields(frame), "a reply as the log shows it has its card fields masked");
    CheckLoggedReplyHoldsNoKeyBlock(frame);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    FuzzInitialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > SESSION_MAX_MESSAGE) return -1;
    const CFuzzProcess& process = CFuzzProcess::Get();
    const std::string rest = AsCText(data + 1, size - 1);
    // The session never passes on a 0x03: it ends the request.
    if (rest.find('\x03') != std::string::npos) return -1;
    std::string text;
    if (data[0] % 2 == 0) {
        text = process.WithKeyBlock(rest);
    } else {
        const std::size_t separator = rest.find('\x1C');
        if (separator == std::string::npos) return -1;
        text = process.SealedRequest(rest.substr(0, separator), rest.substr(separator + 1));
    }

    CRequest request;
    request.SetRequest(text.c_str());
    request.m_strRequester = "127.0.0.1:0005";
    CheckCardFieldsMasked(CClientSession::MaskCardFields(request.m_strRequestText),
                          "a request as the log shows it has its card fields masked");
    if (request.m_nMode == RM_CLEAR) {
        CheckReply(request, request.SendErrorResponse());
        return 0;
    }
    if (request.m_nMode != RM_SECURE) return 0;  // an abort is never answered
    FuzzCheck(request.m_nKind != KIND_NONE, "an accepted request has a kind", text);
    if (request.m_nKind == KIND_SERVER_VERSION) {
        CClientSession session;
        CheckReply(request, session.BuildServerVersionReply(request));
        return 0;
    }
    FuzzCheck(request.BuildProcessorRequest(), "an accepted request has a processor document", text);
    CheckTagsNest(request.m_strProcessorRequest, "the processor document nests");
    request.m_strProcessorResponse = ApprovalAnswer();
    request.ProcessProcessorResponse();
    FuzzCheck(request.m_nMode == RM_SECURE && request.m_strReply[1] == '2',
              "an approved request's reply is encrypted", request.m_strReply);
    CheckReply(request, request.GetReply());
    return 0;
}
