// Exit statuses, the message table, the failure a phase returns and the one reporting routine of
// the install sequence.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qv::install {

inline constexpr int kExitInstalled = 0;
inline constexpr int kExitInstanceRunning = 10;
inline constexpr int kExitFailed = 20;

// The constant lines a failed run may print, byte for byte.
inline constexpr std::string_view kMessageInvalidArguments = "安装参数无效";
inline constexpr std::string_view kMessageIdentityCheckFailed = "客户端标识校验失败";
inline constexpr std::string_view kMessageInvalidName = "安装包名称无效";
inline constexpr std::string_view kMessageCannotExamineDestination = "无法检查原安装位置";
inline constexpr std::string_view kMessageDestinationOccupied = "安装位置已有其他应用，请在 Finder 中确认后重试";
inline constexpr std::string_view kMessageNoStagingMemory = "无法创建临时安装目录";
inline constexpr std::string_view kMessageCannotCreateStaging =
    "无法创建临时安装目录，请在 Finder 中将客户端安装到“应用程序”";

// How a run ends early: its exit status and the line it prints. A phase returns it, with whatever
// it made already undone; `main` alone prints the line (through `failed`) and exits with the status.
struct Failure {
  int status = kExitFailed;
  std::optional<std::string> message;  // none: the run ends without a word (an instance is running)
};

// A failure with status 20 and this line.
inline Failure failure(std::string_view message) { return Failure{kExitFailed, std::string(message)}; }
// An instance of the application is running: status 10, nothing printed.
inline Failure instanceRunning() { return Failure{kExitInstanceRunning, std::nullopt}; }

// Writes the text and a newline to standard error (fprintf with "%s\n"): the one line a failed run
// prints. Returns nothing the callers use.
void failed(std::string_view message);

}  // namespace qv::install
