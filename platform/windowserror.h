#pragma once

// The Windows error codes the platform stand-ins return, under one name each.
// The values are Windows' own (winerror.h numbering), since messages and
// callers pass them on as plain integers exactly as the native calls would.
namespace WindowsError {
enum : int {
    Success = 0,                  // ERROR_SUCCESS
    InvalidFunction = 1,          // ERROR_INVALID_FUNCTION
    FileNotFound = 2,             // ERROR_FILE_NOT_FOUND
    PathNotFound = 3,             // ERROR_PATH_NOT_FOUND: a folder on the way is missing or not a folder
    AccessDenied = 5,             // ERROR_ACCESS_DENIED
    InvalidData = 13,             // ERROR_INVALID_DATA
    GeneralFailure = 31,          // ERROR_GEN_FAILURE: any other operating-system error
    SharingViolation = 32,        // ERROR_SHARING_VIOLATION: another process has the file open
    LockViolation = 33,           // ERROR_LOCK_VIOLATION
    NotSupported = 50,            // ERROR_NOT_SUPPORTED
    InvalidParameter = 87,        // ERROR_INVALID_PARAMETER
    DiskFull = 112,               // ERROR_DISK_FULL
    InsufficientBuffer = 122,     // ERROR_INSUFFICIENT_BUFFER
    InvalidName = 123,            // ERROR_INVALID_NAME
    FilenameTooLong = 206,        // ERROR_FILENAME_EXCED_RANGE
    CantRead = 1012,              // ERROR_CANTREAD: a registry hive cannot be read
    CantWrite = 1013,             // ERROR_CANTWRITE: a registry hive cannot be written
    ServiceAlreadyRunning = 1056, // ERROR_SERVICE_ALREADY_RUNNING
    ServiceDisabled = 1058,       // ERROR_SERVICE_DISABLED
    ServiceDoesNotExist = 1060,   // ERROR_SERVICE_DOES_NOT_EXIST
    ServiceNotActive = 1062,      // ERROR_SERVICE_NOT_ACTIVE
    ServiceMarkedForDelete = 1072, // ERROR_SERVICE_MARKED_FOR_DELETE
    ServiceExists = 1073,         // ERROR_SERVICE_EXISTS
    InvalidAcl = 1336,            // ERROR_INVALID_ACL
    UnsupportedType = 1630,       // ERROR_UNSUPPORTED_TYPE
    InvalidCommandLine = 1639,    // ERROR_INVALID_COMMAND_LINE
    CantAccessFile = 4393,        // ERROR_CANT_ACCESS_FILE: a reparse point where none is allowed
};
}

// HRESULT_FROM_WIN32: the form COM-style calls report a Windows error in.
constexpr unsigned int hresultFromWindowsError(int code)
{
    return code <= 0 ? static_cast<unsigned int>(code)
                     : ((static_cast<unsigned int>(code) & 0xFFFFu) | 0x80070000u);
}
