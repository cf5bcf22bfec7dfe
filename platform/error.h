// System error numbers as the seam reports them.
//
// Both backends report failures with the Windows system error numbers below
// (the posix backend maps errno once, in one place), so the portable code and
// its trace lines see the same numbers on every system.
#pragma once

#include <cstdint>

namespace kelva::platform {

using SysError = std::uint32_t;

inline constexpr SysError kOk = 0;
inline constexpr SysError kErrFileNotFound = 2;
inline constexpr SysError kErrPathNotFound = 3;
inline constexpr SysError kErrAccessDenied = 5;
inline constexpr SysError kErrInvalidHandle = 6;
inline constexpr SysError kErrNotEnoughMemory = 8;
inline constexpr SysError kErrNotReady = 21;
inline constexpr SysError kErrWriteFault = 29;
inline constexpr SysError kErrReadFault = 30;
inline constexpr SysError kErrSharingViolation = 32;
inline constexpr SysError kErrHandleEof = 38;
inline constexpr SysError kErrNotSupported = 50;
inline constexpr SysError kErrFileExists = 80;
inline constexpr SysError kErrInvalidParameter = 87;
inline constexpr SysError kErrDiskFull = 112;
inline constexpr SysError kErrInsufficientBuffer = 122;
inline constexpr SysError kErrInvalidName = 123;
inline constexpr SysError kErrDirNotEmpty = 145;
inline constexpr SysError kErrBadPathname = 161;
inline constexpr SysError kErrAlreadyExists = 183;
inline constexpr SysError kErrFilenameTooLong = 206;
inline constexpr SysError kErrMoreData = 234;
inline constexpr SysError kErrWaitTimeout = 258;
inline constexpr SysError kErrNoMoreItems = 259;
inline constexpr SysError kErrBadKey = 1010;      // ERROR_BADKEY
inline constexpr SysError kErrCantOpen = 1011;    // ERROR_CANTOPEN
inline constexpr SysError kErrCantRead = 1012;    // ERROR_CANTREAD
inline constexpr SysError kErrCantWrite = 1013;   // ERROR_CANTWRITE
inline constexpr SysError kErrKeyDeleted = 1018;  // ERROR_KEY_DELETED
inline constexpr SysError kErrKeyHasChildren = 1020;
inline constexpr SysError kErrResourceDataNotFound = 1812;
inline constexpr SysError kErrResourceTypeNotFound = 1813;
inline constexpr SysError kErrRequestAborted = 1235;  // ERROR_REQUEST_ABORTED: a cancelled copy
inline constexpr SysError kErrTimeout = 1460;
inline constexpr SysError kErrGeneric = 31;  // ERROR_GEN_FAILURE
// The internet API's numbers (ERROR_INTERNET_*, ERROR_HTTP_*), which the HTTP
// seam reports on every system.
inline constexpr SysError kErrInternetTimeout = 12002;
inline constexpr SysError kErrInternetInvalidUrl = 12005;
inline constexpr SysError kErrInternetNameNotResolved = 12007;
inline constexpr SysError kErrInternetCannotConnect = 12029;
inline constexpr SysError kErrInternetConnectionAborted = 12030;
inline constexpr SysError kErrInternetConnectionReset = 12031;
inline constexpr SysError kErrInternetInvalidCa = 12045;  // the server's certificate is not trusted
inline constexpr SysError kErrHttpInvalidServerResponse = 12152;
inline constexpr SysError kErrInternetSecureFailure = 12175;  // any other TLS failure

}  // namespace kelva::platform
