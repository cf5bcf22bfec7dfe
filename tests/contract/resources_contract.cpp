// Resources contract: the program's own version resource, and files without.
#include <cstring>

#include "contract_env.h"
#include "platform/testsupport/child_process.h"

namespace kelva::contract {
namespace {

using platform::fake::FakeResources;

std::uint32_t u32At(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

constexpr std::uint32_t kVersionMs = (KELVA_VERSION_MAJOR << 16) | KELVA_VERSION_MINOR;
constexpr std::uint32_t kVersionLs = (KELVA_VERSION_PATCH << 16) | KELVA_VERSION_TWEAK;

class ResourcesContract : public ContractTest {
 protected:
  void SetUp() override {
    ContractTest::SetUp();
    if (HasFatalFailure()) return;
    if (auto* fake = env().fake()) {
      // What the build gives the real test program.
      fake->resources.program = "C:\\Tests\\kelva_contract_tests.exe";
      fake->resources.versions[fake->resources.program] = {
          {"\\", FakeResources::fixedInfo(KELVA_VERSION_MAJOR, KELVA_VERSION_MINOR, KELVA_VERSION_PATCH,
                                          KELVA_VERSION_TWEAK)},
          {"\\VarFileInfo\\Translation", FakeResources::translations({{0x0409, 0x04B0}})},
          {"\\StringFileInfo\\040904B0\\CompanyName", bytesOf("Dorvane")},
          {"\\StringFileInfo\\040904B0\\ProductVersion", bytesOf(KELVA_VERSION_TEXT)},
      };
    }
  }
};

TEST_P(ResourcesContract, TheProgramsOwnVersionResourceAnswersTheUsualBlocks) {
  const std::string program = p().resources.programPath();
  if (env().isSystem()) {
    EXPECT_EQ(program, platform::testsupport::ownProgramPath());
  }
  auto version = p().resources.loadVersion(program);
  ASSERT_NE(version, nullptr);

  std::vector<std::uint8_t> fixed;
  ASSERT_TRUE(version->query("\\", &fixed));
  ASSERT_EQ(fixed.size(), 52u);
  EXPECT_EQ(u32At(fixed, 0), 0xFEEF04BDu);  // signature
  EXPECT_EQ(u32At(fixed, 8), kVersionMs);   // file version
  EXPECT_EQ(u32At(fixed, 12), kVersionLs);
  EXPECT_EQ(u32At(fixed, 16), kVersionMs);  // product version
  EXPECT_EQ(u32At(fixed, 20), kVersionLs);

  std::vector<std::uint8_t> translation;
  ASSERT_TRUE(version->query("\\VarFileInfo\\Translation", &translation));
  EXPECT_EQ(translation, (std::vector<std::uint8_t>{0x09, 0x04, 0xB0, 0x04}));

  struct Case {
    const char* subBlock;
    const char* text;
  };
  const Case cases[] = {
      {"\\StringFileInfo\\040904B0\\CompanyName", "Dorvane"},
      {"\\stringfileinfo\\040904b0\\COMPANYNAME", "Dorvane"},
      {"\\StringFileInfo\\040904B0\\ProductVersion", KELVA_VERSION_TEXT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subBlock);
    std::vector<std::uint8_t> text;
    ASSERT_TRUE(version->query(c.subBlock, &text));
    EXPECT_EQ(text, bytesOf(c.text));
  }

  std::vector<std::uint8_t> untouched = {7};
  EXPECT_FALSE(version->query("\\StringFileInfo\\040904B0\\NoSuchName", &untouched));
  EXPECT_FALSE(version->query("\\StringFileInfo\\041104B0\\CompanyName", &untouched));
  EXPECT_EQ(untouched, std::vector<std::uint8_t>{7});

  EXPECT_NE(p().resources.userDefaultLanguage(), 0);
}

TEST_P(ResourcesContract, FilesWithoutAResourceGiveNothing) {
  const std::string plain = env().path("plain.txt");
  {
    std::unique_ptr<platform::File> f;
    ASSERT_EQ(p().fs.open(plain, platform::FileAccess::Write, platform::FileDisposition::CreateNew, {}, &f),
              platform::kOk);
    std::size_t n = 0;
    const std::string text(4096, 'k');
    ASSERT_EQ(f->write(text.data(), text.size(), &n), platform::kOk);
  }
  EXPECT_EQ(p().resources.loadVersion(plain), nullptr);
  EXPECT_EQ(p().resources.loadVersion(env().path("missing.exe")), nullptr);
}

KELVA_CONTRACT_SUITE(ResourcesContract);

}  // namespace
}  // namespace kelva::contract
