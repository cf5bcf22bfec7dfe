// kelva-wine-version: prints the version resource of a program file as the
// system reads it (GetFileVersionInfo), so that a test under Wine can tell
// which build of the updater lies at a path without starting it.
//
//   kelva-wine-version <program>
//
// Output, one line: "<file version a.b.c.d> <ProductName>". Exit codes: 0
// printed, 1 the file has no readable version resource, 2 usage.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kelva-wine-version <program>\n");
    return 2;
  }
  const char* path = argv[1];
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &handle);
  if (size == 0) {
    std::fprintf(stderr, "kelva-wine-version: no version resource in %s (%lu)\n", path,
                 static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  std::vector<char> block(size);
  if (!GetFileVersionInfoA(path, 0, size, block.data())) {
    std::fprintf(stderr, "kelva-wine-version: cannot read the version resource of %s (%lu)\n", path,
                 static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  if (!VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &fixedSize) || fixed == nullptr ||
      fixedSize < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != 0xFEEF04BD) {
    std::fprintf(stderr, "kelva-wine-version: no fixed version block in %s\n", path);
    return 1;
  }
  // The product name from the first translation the resource lists.
  std::string product;
  struct Translation {
    WORD language;
    WORD codePage;
  };
  Translation* translations = nullptr;
  UINT translationsSize = 0;
  if (VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                     &translationsSize) &&
      translations != nullptr && translationsSize >= sizeof(Translation)) {
    char query[64];
    std::snprintf(query, sizeof query, "\\StringFileInfo\\%04X%04X\\ProductName", translations[0].language,
                  translations[0].codePage);
    char* text = nullptr;
    UINT textSize = 0;
    if (VerQueryValueA(block.data(), query, reinterpret_cast<void**>(&text), &textSize) && text != nullptr) {
      product.assign(text);
    }
  }
  std::printf("%lu.%lu.%lu.%lu %s\n", static_cast<unsigned long>(HIWORD(fixed->dwFileVersionMS)),
              static_cast<unsigned long>(LOWORD(fixed->dwFileVersionMS)),
              static_cast<unsigned long>(HIWORD(fixed->dwFileVersionLS)),
              static_cast<unsigned long>(LOWORD(fixed->dwFileVersionLS)), product.c_str());
  return 0;
}
