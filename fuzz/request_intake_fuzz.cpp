// The whole intake of one client request with this run's session key: the
// envelope decoded, the payload decrypted, parsed and validated, the
// processor document built, an approval read, and the reply framed and
// encrypted; or the clear error reply for whatever was refused.
//
// The input is read as RequestTextFromInput says (fuzz_support.h).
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
    std::string text;
    if (!RequestTextFromInput(data, size, text)) return -1;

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
