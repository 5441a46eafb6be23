// ctest-labels: threaded
#include "Base/ErrorInfo.h"

#include "Iconv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <map>
#include <thread>
#include <vector>

using Public::Base::ErrorCode;
using Public::Base::ErrorInfo;

namespace {

// Casts without checking, so the tests can pass numbers that have no text entry, such as INT_MIN
// or 1000 + t, as well as the listed ones.
ErrorCode code(int value) { return static_cast<ErrorCode>(value); }

// The built-in texts, UTF-8.
const std::map<int, std::string> kTexts = {
    {0, "成功"},
    {-1, "失败"},
    {-2, "不支持"},
    {-3, "超时"},
    {-4, "参数错误"},
    {-5, "未初始化"},
    {-6, "等待中"},
    {-7, "系统错误"},
    {-8, "设备组件不存在"},
    {-9, "SMTP服务器登录错误"},
    {-10, "邮件提交错误"},
    {-11, "截图错误"},
    {-100, "密码错误"},
    {-101, "用户名错误"},
    {-102, "用户已禁用"},
    {-104, "用户已锁定"},
    {-105, "认证失败"},
    {-106, "权限不足"},
    {-107, "用户过期"},
    {-108, "用户首次登陆限制"},
    {-109, "密码过期"},
    {-110, "重复的密码"},
    {-111, "用户冲突"},
    {-112, "角色冲突"},
    {-113, "用户名和Id不匹配"},
    {-114, "用户无效"},
    {-200, "网络错误"},
    {-201, "网络超时"},
    {-202, "通讯超时"},
    {-203, "不能到达"},
    {-301, "解析对象错误"},
    {-302, "解析文件错误"},
    {-303, "解析url错误"},
    {-304, "请求错误"},
    {-305, "回复错误"},
    {-306, "无数据"},
    {-307, "数据已存在"},
    {-308, "数据不匹配"},
    {-309, "数据达到上限"},
    {-310, "过期"},
    {-330, "名称已存在"},
    {-331, "地址已存在"},
    {-400, "初始化失败"},
    {-401, "资源未初始化"},
    {-402, "资源创建失败"},
    {-403, "资源不存在"},
    {-404, "资源已存在"},
    {-405, "设备不存在"},
    {-406, "设备已存在"},
    {-407, "设备离线"},
    {-408, "设备初始化状态"},
    {-409, "服务不存在"},
    {-410, "服务已存在"},
    {-411, "通道不存在"},
    {-412, "通道已存在"},
    {-413, "通道离线"},
    {-414, "摄像机重启中"},
    {-415, "文件已存在"},
    {-416, "文件不存在"},
    {-417, "资源忙"},
    {-425, "服务离线"},
    {-426, "服务版本不兼容"},
    {-427, "用户不为空"},
    {-428, "版本不匹配"},
    {-429, "数据使用中"},
    {-500, "无效的录像"},
    {-501, "无效的服务"},
    {-502, "无效的设备"},
    {-600, "发送数据失败"},
    {-601, "接收数据失败"},
    {-602, "打开文件失败"},
    {-603, "写入文件失败"},
    {-604, "读取文件失败"},
    {-605, "无效流媒体格式"},
    {-606, "损坏文件"},
    {-607, "文件超过大小限制"},
    {-608, "空文件"},
    {-700, "磁盘异常错误"},
    {-701, "磁盘满"},
    {-750, "网络磁盘挂载中"},
    {-751, "网络磁盘已添加"},
    {-752, "网络磁盘不存在"},
    {-753, "网络磁盘账号密码错误"},
    {-754, "无效的网络磁盘地址"},
    {-755, "磁盘IO忙"},
    {-800, "流类型错误"},
    {-801, "播放控制命令错误"},
    {-802, "流超时"},
    {-803, "流连接数达到上限"},
    {-804, "流创建失败"},
    {-805, "码流不支持"},
    {-806, "流下载数达到上限"},
    {-807, "设备端视频流超时"},
    {-808, "设备端视频流打开失败"},
    {-901, "存储处于初始化状态"},
    {-902, "存储磁盘空间不足"},
    {-903, "存储无启用磁盘"},
    {-904, "存储无视频流"},
    {-1000, "打开数据库失败"},
    {-1001, "创建数据库失败"},
    {-1002, "执行数据库命令失败"},
    {-1100, "服务器已定义"},
    {-1101, "服务器未定义"},
    {-1200, "达到设备连接上限"},
    {-1201, "设备用户名被锁定"},
};

const char kUnknown[] = "未知错误";

// Row of the included table, holding the text bytes as they stand before any conversion.
struct AnsiText {
    int code;
    // Points at a string literal, so nothing has to be freed. The bytes are CP936 and can be
    // compared with kTexts only after conversion to UTF-8.
    const char* ansi;
};

// The GBK literals the library converts at load.
const AnsiText kAnsiTexts[] = {
#define QK_ERROR_TEXT(code, ansi) {code, ansi},
#include "Base/ErrorInfoTexts.inc"
#undef QK_ERROR_TEXT
};

}  // namespace

// Builds one object for each listed code with an empty message, which makes the constructor fill
// in the built-in text, and compares that with the copy kept in kTexts.
TEST(ErrorInfo, EveryCodeCarriesItsBuiltInText) {
    // A repeated key in a map initializer is dropped silently, so the exact count also catches a
    // code typed twice in the list above.
    ASSERT_EQ(kTexts.size(), 105u);
    for (const auto& entry : kTexts) {
        const ErrorInfo err(code(entry.first), "");
        EXPECT_EQ(err.errorMessage(), entry.second) << entry.first;
        EXPECT_EQ(err.errorCode(), code(entry.first));
        // Zero is the one code that counts as success; the negative codes here and the positive
        // ones in the fallback test are all errors.
        EXPECT_EQ(err.error(), entry.first != 0);
    }
}

// Decodes each literal in two independent ways, by iconv and by the library's own converter, and
// expects both to give the text in kTexts and the one ErrorInfo hands out.
TEST(ErrorInfo, GbkLiteralsDecodeByIconvToTheStoredTexts) {
    // The target encoding comes first, then the source.
    TestSupport::Iconv fromGbk("UTF-8", "CP936");
    ASSERT_TRUE(fromGbk.valid());
    // Dividing the sizes counts rows because kAnsiTexts is a real array here; a pointer would give
    // a wrong number.
    ASSERT_EQ(sizeof(kAnsiTexts) / sizeof(kAnsiTexts[0]), kTexts.size());
    for (const AnsiText& item : kAnsiTexts) {
        std::string viaIconv;
        ASSERT_TRUE(fromGbk.convert(item.ansi, viaIconv)) << item.code;
        // Checked before at() is used below, which throws std::out_of_range for a code that kTexts
        // lacks.
        ASSERT_EQ(kTexts.count(item.code), 1u) << item.code;
        EXPECT_EQ(viaIconv, kTexts.at(item.code)) << item.code;
        EXPECT_EQ(SystemAnsicTo::_system_ansic_to_utf8(item.ansi), viaIconv) << item.code;
        EXPECT_EQ(ErrorInfo(code(item.code), "").errorMessage(), viaIconv) << item.code;
    }
    // The fallback text has no code and so no row in the table; it is decoded on its own from its
    // macro.
    std::string unknown;
    ASSERT_TRUE(fromGbk.convert(QK_UNKNOWN_ERROR_TEXT, unknown));
    EXPECT_EQ(unknown, kUnknown);
    // A null pointer must come back as an empty string.
    EXPECT_EQ(SystemAnsicTo::_system_ansic_to_utf8(nullptr), "");
}

TEST(ErrorInfo, CodesWithoutAnEntryGetTheFallbackText) {
    // Takes gaps inside the listed ranges (-103, -300), numbers just past a range (-12, -1202),
    // positive codes and both ends of int.
    for (int value : {-103, -300, -1202, -12, 5, 1, INT_MIN, INT_MAX}) {
        const ErrorInfo err(code(value), "");
        EXPECT_EQ(err.errorMessage(), kUnknown) << value;
        EXPECT_TRUE(err.error()) << value;
        EXPECT_TRUE(static_cast<bool>(err)) << value;
        EXPECT_FALSE(!err) << value;
    }
}

TEST(ErrorInfo, ValueSemantics) {
    const ErrorInfo ok(Public::Base::Error_Code_Success, "");
    EXPECT_EQ(ok.errorMessage(), "成功");
    // The conversion to bool means "there is an error", so success is false and its negation true.
    EXPECT_FALSE(static_cast<bool>(ok));
    EXPECT_TRUE(!ok);
    EXPECT_FALSE(ok.error());

    // Without arguments the object equals one built from the success code and an empty message,
    // text included.
    const ErrorInfo defaulted;
    EXPECT_EQ(defaulted.errorCode(), Public::Base::Error_Code_Success);
    EXPECT_EQ(defaulted.errorMessage(), "成功");

    EXPECT_EQ(ErrorInfo(Public::Base::Error_Code_Param, "").errorMessage(), "参数错误");
    EXPECT_EQ(ErrorInfo(code(-429), "").errorMessage(), "数据使用中");

    // A message that is not empty is kept, even a single blank.
    EXPECT_EQ(ErrorInfo(Public::Base::Error_Code_Fail, "custom").errorMessage(), "custom");
    EXPECT_EQ(ErrorInfo(Public::Base::Error_Code_Fail, " ").errorMessage(), " ");

    // Comparisons look at codes only.
    EXPECT_TRUE(ErrorInfo(code(-1), "a") == ErrorInfo(code(-1), "b"));
    // Checked apart from == so that the two operators cannot drift apart and both be true, or both
    // false, for one pair.
    EXPECT_FALSE(ErrorInfo(code(-1), "a") != ErrorInfo(code(-1), "b"));
    EXPECT_TRUE(ErrorInfo(code(-1), "a") != ErrorInfo(code(-2), "a"));
    EXPECT_FALSE(ErrorInfo(code(-1), "a") == ErrorInfo(code(-2), "a"));

    // An emptied message stays empty, also in copies and assignments.
    ErrorInfo emptied(code(-4), "");
    // The constructor replaces an empty message by the built-in text, but the setter stores it as
    // given.
    emptied.setErrorMessage("");
    EXPECT_EQ(emptied.errorMessage(), "");
    // Copying must not repeat the constructor's lookup, or the copy would show the text for -4
    // again.
    const ErrorInfo copy(emptied);
    EXPECT_EQ(copy.errorMessage(), "");
    EXPECT_EQ(copy.errorCode(), code(-4));
    // Starts with another code and another message, so the assignment has to replace both.
    ErrorInfo assigned(code(-7), "x");
    assigned = emptied;
    EXPECT_EQ(assigned.errorMessage(), "");
    EXPECT_EQ(assigned.errorCode(), code(-4));
    // The alias makes source and target the same object, whose code must survive being assigned
    // from itself.
    ErrorInfo& self = assigned;
    assigned = self;
    EXPECT_EQ(assigned.errorCode(), code(-4));

    // setErrorCode keeps the old message.
    ErrorInfo changed(code(0), "");
    // Code and text can disagree from here on: the code is -3, a timeout, while the message is
    // still the one for 0.
    changed.setErrorCode(code(-3));
    EXPECT_EQ(changed.errorCode(), code(-3));
    EXPECT_EQ(changed.errorMessage(), "成功");
    EXPECT_TRUE(changed.error());
    changed.setErrorMessage("later");
    EXPECT_EQ(changed.errorMessage(), "later");
}

TEST(ErrorInfo, GetLastErrorIgnoresTheSystemErrorNumber) {
    // A real system error is pending, yet the result has to be the plain failure code -1 with its
    // built-in text.
    errno = ENOENT;
    const ErrorInfo err = ErrorInfo::getLastError();
    EXPECT_EQ(err.errorCode(), code(-1));
    EXPECT_EQ(err.errorMessage(), "失败");
    // With no system error pending the answer is the same, so errno 0 does not turn into success.
    errno = 0;
    EXPECT_EQ(ErrorInfo::getLastError().errorMessage(), "失败");
}

// One object read, written, copied and assigned from 8 threads at once.
TEST(ErrorInfo, SharedObjectUsedFromEightThreads) {
    // Whatever the threads store is again code -4 with its text. The value therefore never
    // changes, and a different text seen below can only come from a read that met a half-done
    // write.
    ErrorInfo shared(code(-4), "");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&shared, t] {
            for (int i = 0; i < 2000; ++i) {
                ErrorInfo copy(shared);
                // Gives -1, -2 or -3 for the threads, for example -2 for t = 4, and never -4, so
                // the assignment on the next line has real work to do.
                ErrorInfo other(code(-(t % 3) - 1), "");
                other = shared;
                shared = copy;
                // Half of the threads also go through the setters, so these run against the
                // assignments and copies of the others.
                if (t % 2 == 0) {
                    shared.setErrorCode(code(-4));
                    shared.setErrorMessage("参数错误");
                }
                const std::string message = other.errorMessage();
                EXPECT_EQ(message, "参数错误");
                // Reads the shared object again while others write it; the comparison looks at the
                // code, which stays -4.
                EXPECT_TRUE(other == shared);
                EXPECT_TRUE(other.error());
                EXPECT_TRUE(static_cast<bool>(copy));
                EXPECT_FALSE(!copy);
                // Codes 1000 to 1007 have no entry, so the fallback lookup runs in all threads at
                // once too.
                ErrorInfo fallback(code(1000 + t), "");
                EXPECT_EQ(fallback.errorMessage(), kUnknown);
            }
        });
    }
    // The threads hold a reference to shared, so they must end before it is read below and
    // destroyed. Destroying an unjoined thread would also terminate the program.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(shared.errorCode(), code(-4));
}
