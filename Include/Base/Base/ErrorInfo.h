#ifndef __QKBASE_ERRORINFO_H__
#define __QKBASE_ERRORINFO_H__

#include "Base/Defs.h"

#include <stdint.h>
#include <string>

namespace Public {
namespace Base {

// Result codes. 0 is success, every other value a failure; values outside
// this list may still be carried and get the "unknown error" text.
enum ErrorCode : int32_t {
    Error_Code_Success = 0,
    Error_Code_Fail = -1,
    Error_Code_NotSupport = -2,
    Error_Code_Timeout = -3,
    Error_Code_Param = -4,
    Error_Code_NotInit = -5,
    Error_Code_Waiting = -6,
    Error_Code_SystemError = -7,
    Error_Code_DeviceComponentNotExist = -8,
    Error_Code_SmtpLogin = -9,
    Error_Code_MailSubmit = -10,
    Error_Code_Snapshot = -11,

    Error_Code_Password = -100,
    Error_Code_Username = -101,
    Error_Code_UserDisabled = -102,
    Error_Code_UserLocked = -104,
    Error_Code_Authen = -105,
    Error_Code_NoPermission = -106,
    Error_Code_UserExpired = -107,
    Error_Code_UserFirstLogin = -108,
    Error_Code_PasswordExpired = -109,
    Error_Code_PasswordRepeated = -110,
    Error_Code_UserConflict = -111,
    Error_Code_RoleConflict = -112,
    Error_Code_UserIdMismatch = -113,
    Error_Code_UserInvalid = -114,

    Error_Code_Network = -200,
    Error_Code_NetworkTimeout = -201,
    Error_Code_CommunicationTimeout = -202,
    Error_Code_Unreachable = -203,

    Error_Code_ParseObject = -301,
    Error_Code_ParseFile = -302,
    Error_Code_ParseUrl = -303,
    Error_Code_Request = -304,
    Error_Code_Response = -305,
    Error_Code_NoData = -306,
    Error_Code_DataExists = -307,
    Error_Code_DataMismatch = -308,
    Error_Code_DataLimit = -309,
    Error_Code_Expired = -310,
    Error_Code_NameExists = -330,
    Error_Code_AddressExists = -331,

    Error_Code_InitFailed = -400,
    Error_Code_ResourceNotInit = -401,
    Error_Code_ResourceCreateFailed = -402,
    Error_Code_ResourceNotExist = -403,
    Error_Code_ResourceExists = -404,
    Error_Code_DeviceNotExist = -405,
    Error_Code_DeviceExists = -406,
    Error_Code_DeviceOffline = -407,
    Error_Code_DeviceInitializing = -408,
    Error_Code_ServiceNotExist = -409,
    Error_Code_ServiceExists = -410,
    Error_Code_ChannelNotExist = -411,
    Error_Code_ChannelExists = -412,
    Error_Code_ChannelOffline = -413,
    Error_Code_CameraRebooting = -414,
    Error_Code_FileExists = -415,
    Error_Code_FileNotExist = -416,
    Error_Code_Busy = -417,
    Error_Code_ServiceOffline = -425,
    Error_Code_ServiceVersionIncompatible = -426,
    Error_Code_UserNotEmpty = -427,
    Error_Code_VersionMismatch = -428,
    Error_Code_DataInUse = -429,

    Error_Code_InvalidRecord = -500,
    Error_Code_InvalidService = -501,
    Error_Code_InvalidDevice = -502,

    Error_Code_SendFailed = -600,
    Error_Code_RecvFailed = -601,
    Error_Code_OpenFile = -602,
    Error_Code_WriteFile = -603,
    Error_Code_ReadFile = -604,
    Error_Code_InvalidStreamFormat = -605,
    Error_Code_DamagedFile = -606,
    Error_Code_FileTooLarge = -607,
    Error_Code_EmptyFile = -608,

    Error_Code_DiskFault = -700,
    Error_Code_DiskFull = -701,
    Error_Code_NetDiskMounting = -750,
    Error_Code_NetDiskAdded = -751,
    Error_Code_NetDiskNotExist = -752,
    Error_Code_NetDiskAuth = -753,
    Error_Code_NetDiskInvalidAddress = -754,
    Error_Code_DiskIoBusy = -755,

    Error_Code_StreamType = -800,
    Error_Code_PlayControl = -801,
    Error_Code_StreamTimeout = -802,
    Error_Code_StreamConnectionLimit = -803,
    Error_Code_StreamCreateFailed = -804,
    Error_Code_StreamNotSupport = -805,
    Error_Code_StreamDownloadLimit = -806,
    Error_Code_DeviceStreamTimeout = -807,
    Error_Code_DeviceStreamOpenFailed = -808,

    Error_Code_StorageInitializing = -901,
    Error_Code_StorageSpace = -902,
    Error_Code_StorageNoDisk = -903,
    Error_Code_StorageNoStream = -904,

    Error_Code_DatabaseOpen = -1000,
    Error_Code_DatabaseCreate = -1001,
    Error_Code_DatabaseExec = -1002,

    Error_Code_ServerDefined = -1100,
    Error_Code_ServerUndefined = -1101,

    Error_Code_DeviceConnectionLimit = -1200,
    Error_Code_DeviceUserLocked = -1201,
};

// A result: a code and a UTF-8 message. Converts to true on FAILURE.
// Built with an empty message, it carries the built-in text of its code.
// Every operation but the destructor is serialised on one process-wide
// mutex, so one object may be used from several threads at once.
class BASE_API ErrorInfo {
public:
    ErrorInfo(ErrorCode code = Error_Code_Success, const std::string& message = std::string());
    ErrorInfo(const ErrorInfo& other);
    ~ErrorInfo();

    ErrorInfo& operator=(const ErrorInfo& other);

    // Codes only; messages are not compared.
    bool operator==(const ErrorInfo& other) const;
    bool operator!=(const ErrorInfo& other) const;

    bool error() const;
    explicit operator bool() const;
    bool operator!() const;

    std::string errorMessage() const;
    ErrorCode errorCode() const;

    // Stored as given: an empty text stays empty.
    void setErrorMessage(const std::string& message);
    // The message is left as it was.
    void setErrorCode(ErrorCode code);

    // Always code -1 with its built-in text; no system error number is read.
    static ErrorInfo getLastError();

private:
    ErrorCode code_;
    std::string message_;
};

}  // namespace Base
}  // namespace Public

// Turns a zero-terminated GBK text into UTF-8 (null gives "").
class BASE_API SystemAnsicTo {
public:
    static std::string _system_ansic_to_utf8(const char* ansi);
};

#endif
