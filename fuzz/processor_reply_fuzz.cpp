// The processor's answer: read as the flat map of its leaf elements into an
// accepted record, and the client's reply built from it, framed and
// encrypted with this run's session key (or the clear refusal of an answer
// without a result).
//
// The input is a client payload, a NUL, and the answer's body as the poster
// hands it on (which never holds a NUL).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "server/reply_text.h"
#include "server/request.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    FuzzInitialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string payload = AsCText(data, size);
    if (payload.size() == size) return -1;
    std::string answer = AsCText(data + payload.size() + 1, size - payload.size() - 1);

    CElementMap elements;
    FuzzCheck(ParseFlatXml(answer, elements, true), "the flat map always reads");
    for (const auto& [name, value] : elements)
        FuzzCheck(name.find_first_of("<>") == std::string::npos && value.find('<') == std::string::npos,
                  "a leaf's name and text hold no markup", name + " = " + value);

    CRequest request;
    request.m_strRequestText = payload;
    request.m_strUserTraceData = "TRACE";
    request.m_nMode = RM_SECURE;
    request.ParseIfAccepted();
    if (request.m_nMode != RM_SECURE || request.m_nKind == KIND_SERVER_VERSION) return -1;
    if (!request.BuildProcessorRequest()) return -1;
    request.m_strKeyBlock = CFuzzProcess::Get().keyBlockHex;
    // What the poster does to every answer before the record sees it.
    for (char& c : answer) {
        if (c == '+') c = ' ';
        if (c == '%') c = '$';
    }
    request.m_strProcessorResponse = answer;
    request.ProcessProcessorResponse();
    const std::string document = CheckReplyFrame(request.GetReply());
    FuzzCheck(request.m_nMode == RM_SECURE ? request.GetReply()[1] == '2' : request.GetReply()[1] == '0',
              "a reply is encrypted exactly when the record stays secure", request.GetReply());
    if (request.m_nMode == RM_SECURE) CheckAccountNotShown(request, document);
    CheckLoggedReplyHoldsNoKeyBlock(request.GetReply());
    return 0;
}
