// ctest-timeout: 180
#include "BodyStreamKit.h"
#include "LogCapture.h"
#include "LoopbackConnect.h"
#include "SocketPeers.h"
#include "TestSupport.h"

#include "Base/Md5.h"
#include "Socket/HTTPHeader.h"
#include "Socket/WriteContent.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <string>
#include <vector>

using BodyStreamKit::NotifyCounter;
using Public::Base::Md5;
using Public::Base::SharedBuffer;
using Public::Network::HTTPCacheType_Mem;
using Public::Network::HTTPHeader;
using Public::Network::WriteContent;

namespace {

// The boundary is forty characters long, 27 dashes and 13 more, and the size checks below count on
// that. A form uses it unless its first part's data contains it.
const std::string Boundary = "---------------------------7dc3a91310a6e";

// The form as a message: its Content-Type field and the body.
std::string message(const std::shared_ptr<HTTPHeader>& header, WriteContent& body)
{
    // Only Content-Type goes in front of the body, because it carries the boundary a multipart
    // parser splits by. Reading must leave the body whole: the tests read it for their own checks
    // and then once more here.
    return "Content-Type: " + header->header("Content-Type").toString() + "\r\n\r\n" + body.read().toStdString();
}

std::string line(const std::string& name, const std::string& fileName, const std::string& type,
                 const std::string& data)
{
    // Field order and tabs must match the join in the python program. A part without file name and
    // type still has its empty fields: name, three tabs, digest.
    return name + "\t" + fileName + "\t" + type + "\t" + Md5::md5Hex(SharedBuffer(data)).toStdString() + "\n";
}

// Python's HTTP email parser reads the forms: one python server for every
// case (its start is slow on a loaded machine). A client sends the paths of
// the forms' files, one a line, ends its sending side and reads back per
// form one line per part: name, file name, media type and the MD5 of the
// data, tab-separated; then "--".
class PythonFormReader {
public:
    PythonFormReader() : port(TestSupport::freeLoopbackPort())
    {
        // A form that fails to parse, or parses with defects, yields one "python: ..." line in
        // place of all its parts, because the list is built whole before it is added. The "--"
        // follows in either case, so later forms keep their places in the answer. The handler
        // reads to the end of input before it answers, so it waits until the client ends its
        // sending side.
        static const char* program = R"PY(
import email.parser, email.policy, hashlib, socketserver, sys

def parts(path):
    m = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(open(path, 'rb').read())
    assert m.is_multipart(), 'not multipart'
    assert not m.defects, m.defects
    for p in m.iter_parts():
        assert not p.defects, p.defects
        name = p.get_param('name', header='content-disposition')
        yield '\t'.join([name, p.get_filename() or '', p.get('Content-Type', ''),
                         hashlib.md5(p.get_payload(decode=True)).hexdigest()])

class Reader(socketserver.StreamRequestHandler):
    def handle(self):
        out = []
        for path in self.rfile.read().split(b'\n'):
            if not path:
                continue
            try:
                out += list(parts(path))
            except Exception as e:
                out.append('python: %r' % e)
            out.append('--')
        if out:
            self.wfile.write(('\n'.join(out) + '\n').encode())

socketserver.TCPServer.allow_reuse_address = True
socketserver.TCPServer(('127.0.0.1', int(sys.argv[1])), Reader).serve_forever()
)PY";
        // The script has to be on disk before the process starts, since python gets it by path.
        TestSupport::writeFile(folder.file("forms.py"), program);
        process.reset(new TestSupport::PeerProcess({"python3", folder.file("forms.py"), std::to_string(port)}));
        // The result is only stored here. A gtest fatal assertion cannot be used in a constructor,
        // so SetUp checks it.
        listening = TestSupport::waitForTcpListen(port);
    }

    // Per message, the lines python printed for it.
    std::vector<std::string> parts(const std::vector<std::string>& messages)
    {
        std::string paths;
        for (size_t i = 0; i < messages.size(); ++i) {
            const std::string path = folder.file("form" + std::to_string(i));
            TestSupport::writeFile(path, messages[i]);
            paths += path + "\n";
        }
        // The list starts with one empty entry to collect into, and each "--" opens the next. Part
        // lines hold tabs and error lines start with "python:", so neither can be taken for the
        // separator.
        std::vector<std::string> forms(1);
        for (const std::string& text : lines(exchange(paths))) {
            if (text == "--") {
                forms.push_back("");
            } else {
                forms.back() += text + "\n";
            }
        }
        // Drops the entry opened by the last "--": two forms make three entries and leave two. If
        // the answer was empty, the single starting entry goes and the result is empty. A form cut
        // off before its "--" is dropped too.
        forms.pop_back();
        return forms;
    }

    // Members are destroyed in reverse order, so the process goes before the folder that holds its
    // script and the forms.
    TestSupport::TempDir folder;
    const uint16_t port;
    std::unique_ptr<TestSupport::PeerProcess> process;
    bool listening = false;

private:
    // Sends request, ends the sending side, reads until the server closes.
    std::string exchange(const std::string& request)
    {
        std::string answer;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Bounds each receive to two minutes, below the 180 seconds the whole test program gets,
        // so a silent server ends in a failed comparison and not in a hang.
        const timeval limit{120, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        // A failed connect or a short send skips the exchange and gives an empty answer, which the
        // callers see as no forms.
        if (TestSupport::connectToLoopback(fd, port) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            ::shutdown(fd, SHUT_WR);
            char buffer[4096];
            for (;;) {
                // A receive with a time limit fails with EINTR once a stopped test goes on.
                const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
                if (got < 0 && errno == EINTR) continue;
                // Zero means the server closed after its answer, a negative result an error or the
                // time limit. Both end the loop and keep what has arrived.
                if (got <= 0) break;
                answer.append(buffer, static_cast<size_t>(got));
            }
        }
        ::close(fd);
        return answer;
    }

    // Splits without keeping the line feeds. One at the very end adds no empty last line: "x\ny\n"
    // gives "x" and "y", because the position then equals the size.
    static std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> all;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            // A last line without a line feed ends at the text's end. Left at npos, the end plus
            // one would wrap to 0 and the loop would start over for ever.
            if (end == std::string::npos) end = text.size();
            all.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return all;
    }
};

// All tests share one python server, created before the first of them and deleted after the last.
// Each test builds a form with WriteContent, then compares what python found in it with lines made
// by line().
class FormBody : public ::testing::Test {
protected:
    static void SetUpTestSuite() { python = new PythonFormReader; }
    static void TearDownTestSuite()
    {
        delete python;
        // Leaves no dangling pointer behind if the suite is set up again in the same process, as
        // with gtest's repeat option.
        python = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so no test tries to talk to a
    // server that did not come up.
    void SetUp() override { ASSERT_TRUE(python->listening); }

    static std::vector<std::string> pythonParts(const std::vector<std::string>& messages)
    {
        return python->parts(messages);
    }
    static std::string pythonParts(const std::shared_ptr<HTTPHeader>& header, WriteContent& body)
    {
        std::vector<std::string> forms = python->parts(std::vector<std::string>{message(header, body)});
        // No answer becomes an empty string, so the comparison fails instead of an index running
        // past an empty list.
        return forms.empty() ? std::string() : forms[0];
    }

    static PythonFormReader* python;
};

PythonFormReader* FormBody::python = nullptr;

}  // namespace

TEST_F(FormBody, OneFilePartByteForByte)
{
    NotifyCounter notify;
    auto header = std::make_shared<HTTPHeader>();
    WriteContent body(header, &notify, HTTPCacheType_Mem);
    // The call with data alone writes a complete form: it names the part "file", the file
    // "filename", and closes the form itself.
    body.writeFormData(SharedBuffer("abc"));
    const std::string expected = "--" + Boundary +
                                 "\r\n"
                                 "Content-Disposition: form-data; name=\"file\"; filename=\"filename\"\r\n"
                                 "Content-Type: application/octet-stream\r\n"
                                 "\r\n"
                                 "abc\r\n"
                                 "--" +
                                 Boundary + "--\r\n";
    EXPECT_EQ(expected, body.read().toStdString());
    // Counted by lines with their CRLF: boundary 44, disposition 66, type 40, blank 2, data 5,
    // closing boundary 46, together 203.
    EXPECT_EQ(203u, body.size());
    // Head, data and closing line are one write to the listener, not three.
    EXPECT_EQ(1, notify.writes.load());
    EXPECT_EQ("multipart/form-data; boundary=" + Boundary, header->header("Content-Type").toString());
    EXPECT_EQ(line("file", "filename", "application/octet-stream", "abc"), pythonParts(header, body));
}

TEST_F(FormBody, PartsOfSeveralCallsReadByPython)
{
    auto header = std::make_shared<HTTPHeader>();
    WriteContent body(header, nullptr, HTTPCacheType_Mem);
    const std::string binary = TestSupport::randomBytes(70000, 5);
    // The last argument says whether this part ends the form. Only the third call passes true, so
    // the closing boundary appears once. An empty file name leaves out the filename attribute, and
    // an empty type the part's Content-Type line.
    body.writeFormData("a", "", "", "1", false);
    body.writeFormData("b", "b.txt", "text/plain", "2", false);
    body.writeFormData("clip", "clip.bin", "application/octet-stream", binary, true);
    const std::string firstTwo = "--" + Boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" +
                                 Boundary +
                                 "\r\nContent-Disposition: form-data; name=\"b\"; filename=\"b.txt\"\r\n"
                                 "Content-Type: text/plain\r\n\r\n2\r\n";
    // Only the two text parts are compared byte for byte; the binary one is checked through its
    // digest.
    EXPECT_EQ(firstTwo, body.read().toStdString().substr(0, firstTwo.size()));
    EXPECT_EQ(line("a", "", "", "1") + line("b", "b.txt", "text/plain", "2") +
                  line("clip", "clip.bin", "application/octet-stream", binary),
              pythonParts(header, body));
}

// Quotes and line breaks in names cannot end the name or the part's head.
TEST_F(FormBody, NamesArePercentEncoded)
{
    // Python does not undo the percent-encoding, so the expected names are the encoded ones: a
    // quote becomes %22, CR %0D and LF %0A. UTF-8 bytes pass unchanged.
    struct Case {
        std::string name, fileName, nameSeen, fileSeen;
    } cases[] = {
        {"a\"b", "x\".txt", "a%22b", "x%22.txt"},
        {"n\r\nContent-Type: text/html", "f\nname", "n%0D%0AContent-Type: text/html", "f%0Aname"},
        {"plain", "caf\xC3\xA9.txt", "plain", "caf\xC3\xA9.txt"},
    };
    std::vector<std::string> messages, expected;
    for (const Case& c : cases) {
        auto header = std::make_shared<HTTPHeader>();
        WriteContent body(header, nullptr, HTTPCacheType_Mem);
        body.writeFormData(c.name, c.fileName, "text/plain", "data", true);
        messages.push_back(message(header, body));
        expected.push_back(line(c.nameSeen, c.fileSeen, "text/plain", "data"));
    }
    EXPECT_EQ(expected, pythonParts(messages));
}

// Data that holds the fixed boundary gets a boundary of its own; a later
// part cannot change the boundary of parts already written and is refused.
TEST_F(FormBody, DataHoldingTheBoundary)
{
    // With the fixed boundary, a reader would take the middle line for the end of the form and see
    // only "before" as data.
    const std::string hostile = "before\r\n--" + Boundary + "--\r\nafter";
    {
        auto header = std::make_shared<HTTPHeader>();
        WriteContent body(header, nullptr, HTTPCacheType_Mem);
        body.writeFormData(SharedBuffer(hostile));
        const std::string type = header->header("Content-Type").toString();
        EXPECT_NE("multipart/form-data; boundary=" + Boundary, type);
        // The replacement boundary has the same length, 40 characters, as the fixed one.
        EXPECT_EQ(std::string("multipart/form-data; boundary=").size() + 40, type.size());
        EXPECT_EQ(line("file", "filename", "application/octet-stream", hostile), pythonParts(header, body));
    }
    {
        TestSupport::LogCapture log;
        NotifyCounter notify;
        auto header = std::make_shared<HTTPHeader>();
        WriteContent body(header, &notify, HTTPCacheType_Mem);
        body.writeFormData("first", "", "", "1", false);
        const unsigned int before = body.size();
        // The first part has already put the fixed boundary on the body, so another can no longer
        // be chosen. The refused part adds no bytes and notifies nobody.
        body.writeFormData("second", "", "", hostile, false);
        EXPECT_EQ(before, body.size());
        EXPECT_EQ(1, notify.writes.load());
        // A refusal does not stop later parts: the third is written and closes the form, so python
        // reads a well-formed form of two parts. The body still counts as broken, because one part
        // is absent.
        body.writeFormData("third", "", "", "3", true);
        EXPECT_TRUE(log.contains("holds the form's boundary"));
        EXPECT_EQ(line("first", "", "", "1") + line("third", "", "", "3"),
                  pythonParts(header, body));
        EXPECT_TRUE(body.broken()) << "the form lacks a part";
    }
}

// A part whose content type holds a control byte, or a later part whose
// data holds the boundary, is refused: the call answers 0, the body is
// broken (never sent as whole), and a refused last part still closes the
// form, so a reader never runs past its end.
TEST_F(FormBody, RefusedPartsBreakTheBodyAndTheFormStillCloses)
{
    // The explicit length keeps the text after the embedded NUL: 11 characters and the literal's
    // own ending NUL make 12.
    const std::string badTypes[] = {"x\r\nX: y", "text/plain\r\n\r\nmoved into the data", "text/plain\n",
                                    std::string("text/pl\0ain", 12), "text/plain\x7f", "text/\x1bplain"};
    std::vector<std::string> messages, expected;
    for (const std::string& type : badTypes) {
        SCOPED_TRACE(TestSupport::hexOf(type));
        TestSupport::LogCapture log;
        auto header = std::make_shared<HTTPHeader>();
        WriteContent body(header, nullptr, HTTPCacheType_Mem);
        EXPECT_EQ(0u, body.writeFormData("alone", "", type, "data", true));
        // With no part written there is no form to close, so even a last part leaves the body
        // empty here.
        EXPECT_EQ(0u, body.size()) << "nothing of a form refused at its first part";
        EXPECT_TRUE(body.broken());
        EXPECT_TRUE(log.contains("content type holds a control byte"));

        auto twoHeader = std::make_shared<HTTPHeader>();
        WriteContent two(twoHeader, nullptr, HTTPCacheType_Mem);
        EXPECT_LT(0u, two.writeFormData("first", "", "text/plain", "1", false));
        EXPECT_FALSE(two.broken());
        // The answer is 0 although bytes are added: the closing boundary is written, but nothing
        // of the part itself.
        EXPECT_EQ(0u, two.writeFormData("second", "f.txt", type, "2", true));
        EXPECT_TRUE(two.broken());
        const std::string text = two.read().toStdString();
        EXPECT_EQ(std::string::npos, text.find("X: y"));
        // The 8 is the four characters of CRLF and two dashes before the boundary plus the four of
        // two dashes and CRLF after it.
        EXPECT_EQ("\r\n--" + Boundary + "--\r\n", text.substr(text.size() - Boundary.size() - 8));
        messages.push_back(message(twoHeader, two));
        expected.push_back(line("first", "", "text/plain", "1"));
    }

    // The last part holding the boundary.
    auto header = std::make_shared<HTTPHeader>();
    WriteContent body(header, nullptr, HTTPCacheType_Mem);
    body.writeFormData("first", "", "", "1", false);
    EXPECT_EQ(0u, body.writeFormData("last", "", "", "a\r\n--" + Boundary + "\r\nb", true));
    EXPECT_TRUE(body.broken());
    messages.push_back(message(header, body));
    expected.push_back(line("first", "", "", "1"));
    // Seven forms go out in one exchange, six with a bad type and one with the boundary in its
    // last part. Each must show its first part only.
    EXPECT_EQ(expected, pythonParts(messages));

    // A tab is a blank, not a control byte.
    auto tabHeader = std::make_shared<HTTPHeader>();
    WriteContent tab(tabHeader, nullptr, HTTPCacheType_Mem);
    EXPECT_LT(0u, tab.writeFormData("t", "", "text/plain;\tcharset=utf-8", "x", true));
    EXPECT_FALSE(tab.broken());
}

TEST_F(FormBody, FromAFile)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("photo.jpg");
    const std::string data = TestSupport::randomBytes(100000, 9);
    TestSupport::writeFile(path, data);
    auto header = std::make_shared<HTTPHeader>();
    WriteContent body(header, nullptr, HTTPCacheType_Mem);
    // Names and type are the same as for the call with data alone; the data is the file's content.
    body.writeFormDataFile(path);
    EXPECT_EQ(line("file", "filename", "application/octet-stream", data), pythonParts(header, body));

    // A missing or empty file writes nothing and leaves the head alone.
    TestSupport::writeFile(dir.file("empty"), "");
    for (const std::string& nothing : {dir.file("empty"), dir.file("missing")}) {
        NotifyCounter notify;
        auto untouched = std::make_shared<HTTPHeader>();
        WriteContent other(untouched, &notify, HTTPCacheType_Mem);
        other.writeFormDataFile(nothing);
        EXPECT_EQ(0u, other.size());
        // No Content-Type may be set either, or the head would announce a form that has no body.
        EXPECT_EQ(0u, untouched->headers.size());
        EXPECT_EQ(0, notify.writes.load());
    }
}
