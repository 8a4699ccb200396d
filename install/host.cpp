#include "install/host.h"

#include "install/report.h"

namespace qv::install {

std::optional<Path> hostBundleFromArgument(const char* argument0) {
  if (!argument0) return std::nullopt;
  std::string_view text(argument0);
  if (text.empty() || !isValidUTF8(text)) return std::nullopt;
  auto tool = Path::fileURLWithPath(resolvingSymlinks(text));
  if (!tool) return std::nullopt;
  return tool->deletingLastComponent().deletingLastComponent().deletingLastComponent();
}

std::optional<std::string> applicationNameFromBundleName(const InfoValue& bundleName) {
  if (bundleName.kind != InfoValue::Kind::string) return std::nullopt;
  const std::string& name = bundleName.text;
  if (name.empty()) return std::nullopt;
  if (lastPathComponent(name) != name) return std::nullopt;
  if (name.front() == '.') return std::nullopt;
  // A lone "/" is its own last component, but "/.app" would name the root of the file system,
  // not a bundle in a folder.
  if (name.find('/') != std::string::npos) return std::nullopt;
  return name + ".app";
}

Result<Host, Failure> checkHost(int argc, const char* const* argv, const std::string& identifier) {
  if (argc != 1) return failure(kMessageInvalidArguments);
  // A first argument that is empty or not text gives no path to find the host from.
  const char* argument0 = argv ? argv[0] : nullptr;
  if (!argument0 || !*argument0 || !isValidUTF8(argument0)) return failure(kMessageInvalidArguments);
  // When no location can be had at all (the current directory is gone), there is no bundle and so
  // no identifier to check.
  auto bundleURL = hostBundleFromArgument(argument0);
  auto bundle = bundleURL ? Bundle::bundleWithURL(*bundleURL) : std::nullopt;
  if (!bundle || bundle->bundleIdentifier() != identifier) return failure(kMessageIdentityCheckFailed);
  auto name = applicationNameFromBundleName(bundle->infoValue("CFBundleName"));
  if (!name) return failure(kMessageInvalidName);
  return Host{*bundleURL, identifier, *name};
}

}  // namespace qv::install
