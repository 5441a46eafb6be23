/*
 * Supplies two header values: a media type chosen from a file name, and a date text in GMT. The
 * type lookup takes the text after the last dot and walks a static table, falling back to a
 * general binary type. The date is built from fixed English names. Neither keeps state between
 * calls.
 */
#include "Socket/HTTPMediaType.h"

#include "Base/StringEx.h"

#include <time.h>

#include <cstdio>

using Public::Base::StringEx;

namespace Public {
namespace Network {

namespace MediaType {

// Both pointers refer to string literals, so rows own nothing. The extension is written without
// its dot, as the lookup cuts it.
struct Row {
    const char* type;
    const char* extension;
};

// Searched in order; extensions are unique ignoring case. The blanks after
// "application/java-archive " and "audio/ogg " are part of the values.
const Row* info(unsigned int& count)
{
    // Static storage keeps the returned pointer valid after the call; an automatic array would be
    // gone by then.
    static const Row mimetypes[] = {
        {"text/html", "html"},
        {"text/html", "htm"},
        {"text/html", "shtml"},
        {"text/css", "css"},
        {"text/xml", "xml"},
        {"image/gif", "gif"},
        {"image/jpeg", "jpeg"},
        {"image/jpeg", "jpg"},
        {"application/x-javascript", "js"},
        {"application/atom+xml", "atom"},
        {"application/rss+xml", "rss"},
        {"text/mathml", "mml"},
        {"text/plain", "txt"},
        {"text/vnd.sun.j2me.app-descriptor", "jad"},
        {"text/vnd.wap.wml", "wml"},
        {"text/x-component", "htc"},
        {"image/png", "png"},
        {"image/tiff", "tif"},
        {"image/tiff", "tiff"},
        {"image/vnd.wap.wbmp", "wbmp"},
        {"image/x-icon", "ico"},
        {"image/x-jng", "jng"},
        {"image/x-ms-bmp", "bmp"},
        {"image/svg+xml", "svg"},
        {"image/svg+xml", "svgz"},
        {"image/webp", "webp"},
        {"application/java-archive", "jar"},
        {"application/java-archive ", "war"},
        {"application/java-archive", "ear"},
        {"application/mac-binhex40", "hqx"},
        {"application/msword", "doc"},
        {"application/pdf", "pdf"},
        {"application/postscript", "ps"},
        {"application/postscript", "eps"},
        {"application/postscript", "ai"},
        {"application/rtf", "rtf"},
        {"application/vnd.ms-excel", "xls"},
        {"application/vnd.ms-powerpoint", "ppt"},
        {"application/vnd.wap.wmlc", "wmlc"},
        {"application/vnd.google-earth.kml+xml", "kml"},
        {"application/vnd.google-earth.kmz", "kmz"},
        {"application/x-7z-compressed", "7z"},
        {"application/x-cocoa", "cco"},
        {"application/x-java-archive-diff", "jardiff"},
        {"application/x-java-jnlp-file", "jnlp"},
        {"application/x-makeself", "run"},
        {"application/x-perl", "pl"},
        {"application/x-perl", "pm"},
        {"application/x-pilot", "prc"},
        {"application/x-pilot", "pdb"},
        {"application/x-rar-compressed", "rar"},
        {"application/x-redhat-package-manager", "rpm"},
        {"application/x-sea", "sea"},
        {"application/x-shockwave-flash", "swf"},
        {"application/x-stuffit", "sit"},
        {"application/x-tcl", "tcl"},
        {"application/x-tcl", "tk"},
        {"application/x-x509-ca-cert", "der"},
        {"application/x-x509-ca-cert", "pem"},
        {"application/x-x509-ca-cert", "crt"},
        {"application/x-xpinstall", "xpi"},
        {"application/xhtml+xml", "xhtml"},
        {"application/zip", "zip"},
        {"application/octet-stream", "bin"},
        {"application/octet-stream", "exe"},
        {"application/octet-stream", "dll"},
        {"application/octet-stream", "deb"},
        {"application/octet-stream", "dmg"},
        {"application/octet-stream", "eot"},
        {"application/octet-stream", "iso"},
        {"application/octet-stream", "img"},
        {"application/octet-stream", "msi"},
        {"application/octet-stream", "msp"},
        {"application/octet-stream", "msm"},
        {"audio/midi", "mid"},
        {"audio/midi", "midi"},
        {"audio/midi", "kar"},
        {"audio/mpeg", "mp3"},
        {"audio/ogg ", "ogg"},
        {"audio/x-m4", "m4a"},
        {"audio/x-realaudio", "ra"},
        {"video/3gpp", "3gpp"},
        {"video/3gpp", "3gp"},
        {"video/mp4", "mp4"},
        {"video/mpeg", "mpeg"},
        {"video/mpeg", "mpg"},
        {"video/quicktime", "mov"},
        {"video/webm", "webm"},
        {"video/x-flv", "flv"},
        {"video/x-m4v", "m4v"},
        {"video/x-mng", "mng"},
        {"video/x-ms-asf", "asx"},
        {"video/x-ms-asf", "asf"},
        {"video/x-ms-wmv", "wmv"},
        {"video/x-msvideo", "avi"},
        {"video/mp2t", "ts"},
        {"application/vnd.apple.mpegurl", "m3u8"},
    };
    // The returned pointer carries no length, so the count goes out beside it. It is worked out
    // from the array, and a new row needs no other change.
    count = sizeof(mimetypes) / sizeof(mimetypes[0]);
    return mimetypes;
}

}  // namespace MediaType

// For "photo.JPG" the dot is at 5, the extension is "JPG" and the result "image/jpeg". For
// "a.tar.gz" only "gz" is looked up, no row has it, and the default is returned.
std::string HTTPMediaType::getFileMediaType(const std::string& fileName)
{
    std::string result = "application/octet-stream";
    // The whole path is searched, directories included: "v1.2/readme" yields "2/readme", which
    // matches no row because no extension holds a slash.
    int64_t dot = StringEx::lastIndexOf(fileName, ".");
    if (dot < 0) return result;
    // A dot at the very end is fine: for "file." this is substr(5) on five characters, which is
    // empty rather than out of range.
    const std::string extension = fileName.substr((size_t)dot + 1);
    unsigned int count = 0;
    const MediaType::Row* rows = MediaType::info(count);
    for (unsigned int i = 0; i < count; ++i) {
        // Letter case is ignored, so at most one row can match and the order of rows does not
        // change the answer.
        if (StringEx::strcasecmp(extension, rows[i].extension) == 0) return rows[i].type;
    }
    return result;
}

// Counts seconds from the Unix epoch: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT" and 86400 gives
// "Fri, 02 Jan 1970 00:00:00 GMT". An empty string means the time could not be written.
std::string HTTPMediaType::getGMTTimeString(unsigned long seconds)
{
    time_t when = (time_t)seconds;
    struct tm broken;
    // Fills the caller's own struct, so threads formatting dates at once do not share a buffer as
    // they would with gmtime.
    struct tm* utc = ::gmtime_r(&when, &broken);
    // Null comes back when the year does not fit the struct's int.
    if (utc == nullptr) return std::string();
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Both fields index the name arrays, counting from 0 for Sunday and for January, so they are
    // checked before use.
    if (utc->tm_wday < 0 || utc->tm_wday > 6 || utc->tm_mon < 0 || utc->tm_mon > 11) return std::string();
    char text[32];
    // Names written here, not by strftime, so the process's locale cannot
    // change them.
    int n = snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc->tm_wday], utc->tm_mday,
                     months[utc->tm_mon], utc->tm_year + 1900, utc->tm_hour, utc->tm_min, utc->tm_sec);
    // snprintf returns the length it needed, not what it stored, so 32 or more means the text was
    // cut. A four-digit year needs 29 characters and a six-digit one 31, which still fits with the
    // ending NUL; a seven-digit year gives an empty string instead of a cut date.
    if (n <= 0 || n >= (int)sizeof(text)) return std::string();
    return text;
}

}  // namespace Network
}  // namespace Public
