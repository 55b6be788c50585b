// The names this build gives its operating system and processor, as release
// manifests list them ("linux"/"darwin"/"windows", "amd64"/"arm64"). The
// launcher asks for these when it picks an archive, and the app may show them.
#pragma once

namespace base {

#if defined(__APPLE__)
inline constexpr const char* kSystem = "darwin";
#elif defined(_WIN32)
inline constexpr const char* kSystem = "windows";
#else
inline constexpr const char* kSystem = "linux";
#endif

#if defined(__aarch64__)
inline constexpr const char* kArch = "arm64";
#else
inline constexpr const char* kArch = "amd64";
#endif

}  // namespace base
