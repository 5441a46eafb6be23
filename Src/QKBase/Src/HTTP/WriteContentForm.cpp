#include "WriteContentInternal.h"

#include "Base/File.h"
#include "Base/Guid.h"
#include "Base/PrintLog.h"
#include "Socket/HTTPMediaType.h"

using Public::Base::File;
using Public::Base::Guid;
using Public::Base::SharedBuffer;

namespace Public {
namespace Network {

namespace {

const std::string FixedBoundary = "---------------------------7dc3a91310a6e";

// Same length as the fixed one: 27 dashes and 13 random hex digits.
std::string randomBoundaryNotIn(const std::string& data)
{
    std::string boundary;
    do {
        boundary = std::string(27, '-') + Guid::createGuid().getShortStringStream().substr(0, 13);
    } while (data.find(boundary) != std::string::npos);
    return boundary;
}

// A quote, CR or LF would end the quoted name or the part's header line.
std::string quotedName(const std::string& name)
{
    std::string out;
    for (char c : name) {
        if (c == '"') {
            out += "%22";
        } else if (c == '\r') {
            out += "%0D";
        } else if (c == '\n') {
            out += "%0A";
        } else {
            out += c;
        }
    }
    return "\"" + out + "\"";
}

// A control byte (a tab aside) would end the part's header line or add one.
bool holdsControlByte(const std::string& text)
{
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    }
    return false;
}

}  // namespace

std::string WriteContent::WriteContentInternal::formPart(const std::string& name, const std::string& fileName,
                                                         const std::string& contentType, const std::string& data,
                                                         bool last, bool& refused)
{
    const char* refusal = nullptr;
    if (holdsControlByte(contentType)) {
        refusal = "its content type holds a control byte";
    } else if (formBoundary.empty()) {
        formBoundary = data.find(FixedBoundary) == std::string::npos ? FixedBoundary : randomBoundaryNotIn(data);
    } else if (data.find(formBoundary) != std::string::npos) {
        // Earlier parts are written with this boundary already.
        refusal = "it holds the form's boundary";
    }
    refused = refusal != nullptr;
    if (refused) {
        // The body lacks the part: it must not be sent as if whole.
        partRefused = true;
        logerror("HTTP form part %s is left out, %s: the body is incomplete", quotedName(name), std::string(refusal));
        // Still closed, so that no reader runs past its end.
        if (!last || formBoundary.empty()) return std::string();
        std::string closing = "--" + formBoundary + "--\r\n";
        formBoundary.clear();
        return closing;
    }
    std::string text = "--" + formBoundary + "\r\n";
    text += "Content-Disposition: form-data; name=" + quotedName(name);
    if (!fileName.empty()) text += "; filename=" + quotedName(fileName);
    text += "\r\n";
    if (!contentType.empty()) text += "Content-Type: " + contentType + "\r\n";
    text += "\r\n";
    text += data;
    text += "\r\n";
    if (header) header->headers["Content-Type"] = "multipart/form-data; boundary=" + formBoundary;
    if (last) {
        text += "--" + formBoundary + "--\r\n";
        formBoundary.clear();
    }
    return text;
}

void WriteContent::writeFormData(const SharedBuffer& data)
{
    writeFormData("file", "filename", "application/octet-stream", data.toStdString(), true);
}

unsigned int WriteContent::writeFormData(const std::string& name, const std::string& fileName,
                                         const std::string& contentType, const std::string& data, bool last)
{
    bool refused = false;
    std::string text = internal->formPart(name, fileName, contentType, data, last, refused);
    if (text.empty()) return 0;
    internal->write(text.data(), (unsigned int)text.size());
    // The part's bytes written; 0 when the part or its bytes were refused.
    if (refused || internal->storeRefused) return 0;
    return (unsigned int)text.size();
}

unsigned int WriteContent::writeFormDataFile(const std::string& path)
{
    SharedBuffer data = File::load(path);
    if (data.size() == 0) return 0;
    const std::string fileName = "filename";
    return writeFormData("file", fileName, HTTPMediaType::getFileMediaType(fileName), data.toStdString(), true);
}

}  // namespace Network
}  // namespace Public
