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

}  // namespace

std::string WriteContent::WriteContentInternal::formPart(const std::string& name, const std::string& fileName,
                                                         const std::string& contentType, const std::string& data,
                                                         bool last)
{
    if (formBoundary.empty()) {
        formBoundary = data.find(FixedBoundary) == std::string::npos ? FixedBoundary : randomBoundaryNotIn(data);
    } else if (data.find(formBoundary) != std::string::npos) {
        // Earlier parts are written with this boundary already.
        logerror("HTTP form part %s holds the form's boundary and is left out", name);
        return std::string();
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
    std::string text = internal->formPart(name, fileName, contentType, data, last);
    if (text.empty()) return 0;
    return internal->write(text.data(), (unsigned int)text.size());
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
