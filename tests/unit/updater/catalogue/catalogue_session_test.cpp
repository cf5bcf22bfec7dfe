#include "updater/catalogue/catalogue_session.h"

#include <gtest/gtest.h>

#include "tests/unit/updater/catalogue/catalogue_test_support.h"

namespace kelva {
namespace {

using namespace testing_catalogue;
using platform::RegRoot;

constexpr char kTemp[] = "C:/Temp/KelvaUpdater/";
constexpr char kDirectoryUrl[] =
    "http://dir.test/cocoon/bls/directory/get-project-details?dummy=dummy&project-id=KELVA";
constexpr char kPrefix[] = "http://cat.test/kelva";
constexpr char kUuid[] = "01234567-89AB-cdef-0123-456789ABCDEF";

std::string directoryAnswer(const std::string& status = "ok", const std::string& prefix = kPrefix) {
  return "&status=" + status + "&project=" + encode("&project-server-prefix=" + encode(prefix));
}

class CatalogueSessionTest : public ::testing::Test {
 protected:
  CatalogueSessionTest() : net(p.fs), store(p.registry, p.debug) {
    std::unique_ptr<platform::RegistryKey> key;
    p.registry.createKey(RegRoot::LocalMachine, settings::kSettingsKey, &key, nullptr);
    device.deviceMode = kModeMsc;
    device.identity.type = "P520";
    device.identity.series = "P500";
    device.identity.version = "1.00.03";
    device.identity.region = "E";
    device.identity.serial = "KLV0001234";
    device.identity.controller = 1;
  }

  CatalogueSession session(bool listMode = false) {
    CatalogueSessionConfig config;
    config.directoryServer = "http://dir.test";
    config.tempFolder = kTemp;
    config.listMode = listMode;
    return CatalogueSession(net, store, p.registry, p.fs, p.debug, device, config, [this] {
      ++uuidsMade;
      return std::string(kUuid);
    });
  }

  // The answers of a catalogue that knows the player.
  void serveCatalogue(const std::string& guid, const std::string& vk, const std::string& lista) {
    net.answers[kDirectoryUrl] = directoryAnswer();
    net.answers[std::string(kPrefix) + "/use-vk?guid=" + guid + "&vk=" + vk] = "&status=ok";
    net.answers[std::string(kPrefix) + "/content-list?guid=" + guid] = lista;
  }

  std::string stored(const std::string& name) {
    auto v = p.registry.peek(RegRoot::LocalMachine, settings::kSettingsKey, name);
    return v ? std::string(v->data.begin(), v->data.end()) : std::string("<missing>");
  }

  platform::fake::FakePlatform p;
  FakeNet net;
  SettingsStore store;
  DeviceState device;
  int uuidsMade = 0;
};

TEST_F(CatalogueSessionTest, VkFromTheIdentity) {
  struct Case {
    const char* type;
    const char* version;
    const char* region;
    int mode;
    bool valid;
    const char* vk;
  } cases[] = {
      {"P310", "1.02.03", "E", kModeMsc, true, "KLV03P3101E000000000"},
      {"P520", "2.00.00", "U", kModeMtpAllowed, true, "KLV03P5202U000000000"},
      {"X999", "1.00.00", "E", kModeUnknownModel, true, "KLV03UNKNOWN00000000"},
      {"", "", "", kModeMsc, false, "KLV03"},
      {"", "1", "", kModeMsc, false, "KLV031"},
      {"", "1", "EU", kModeMsc, true, "KLV031E0000000000000"},  // the region's first letter only
      {"ABCDEFGHIJKLMNOPQRSTUV", "3.0", "J", kModeMsc, true, "KLV03ABCDEFGHIJKLMNOPQRSTUV3J"},  // kept whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vk);
    device.deviceMode = c.mode;
    device.identity.type = c.type;
    device.identity.version = c.version;
    device.identity.region = c.region;
    CatalogueSession s = session();
    EXPECT_EQ(s.GetTheVK(), c.valid);
    EXPECT_EQ(s.vk(), c.vk);
  }
}

TEST_F(CatalogueSessionTest, InvalidVkAsksNoServer) {
  device.identity = DeviceIdentity();
  CatalogueSession s = session();
  EXPECT_FALSE(s.GetLista());
  EXPECT_TRUE(net.calls.empty());
  EXPECT_TRUE(p.debug.contains("CheckForUpdatesPackage--GetLista: GetTheVK FAILED\n"));
  EXPECT_EQ(uuidsMade, 0);
}

TEST_F(CatalogueSessionTest, FullExchangeLoadsTheListOnce) {
  const std::string guid = "DOR01P5201KLV0001234456789abcdef";  // prefix + last 12 hex digits
  const std::string vk = "KLV03P5201E000000000";
  const std::string lista = contentList({sevenZip("http://x/7za.exe")});
  serveCatalogue(guid, vk, lista);

  CatalogueSession s = session();
  ASSERT_TRUE(s.GetLista());
  EXPECT_TRUE(s.loaded());
  EXPECT_EQ(s.listaText(), lista);
  EXPECT_EQ(s.guid(), guid);
  const std::vector<std::string> expected = {
      std::string("text ") + kDirectoryUrl,
      "text " + std::string(kPrefix) + "/use-vk?guid=" + guid + "&vk=" + vk,
      "text " + std::string(kPrefix) + "/content-list?guid=" + guid,
  };
  EXPECT_EQ(net.calls, expected);
  for (const char* line : {"CheckForUpdatesPackage--GetLista: VK= KLV03P5201E000000000\n",
                           "CheckForUpdatesPackage--GetLista: Directory URL= http://dir.test/cocoon/bls/directory/"
                           "get-project-details?dummy=dummy&project-id=KELVA\n",
                           "CheckForUpdatesPackage--GetLista: Server URL status= ok\n",
                           "CheckForUpdatesPackage--GetLista: Project-Server-Prefix= http://cat.test/kelva\n",
                           "CheckForUpdatesPackage--GetLista: use-vk status= ok\n",
                           "CheckForUpdatesPackage--GetLista: GUID= DOR01P5201KLV0001234456789abcdef\n",
                           "CheckForUpdatesPackage--GetLista: lista status= ok\n"}) {
    EXPECT_TRUE(p.debug.contains(line)) << line;
  }
  // Stored as GUID number 1 of this type and controller digit.
  EXPECT_EQ(stored("P5201count"), std::string("\x01\0\0\0", 4));
  EXPECT_EQ(stored("P5201GUID1"), guid + std::string(1, '\0'));

  // Loaded: no further requests.
  net.calls.clear();
  EXPECT_TRUE(s.GetLista());
  EXPECT_TRUE(net.calls.empty());
}

TEST_F(CatalogueSessionTest, ProjectIdSetting) {
  std::unique_ptr<platform::RegistryKey> key;
  p.registry.openKey(RegRoot::LocalMachine, settings::kSettingsKey, platform::RegAccess::Write, &key);
  const char id[] = "NEWPROJ";
  key->setValue(settings::kProjectId, platform::kRegSz, id, sizeof id);
  CatalogueSession s = session();
  EXPECT_FALSE(s.GetLista());
  ASSERT_FALSE(net.calls.empty());
  EXPECT_EQ(net.calls[0],
            "text http://dir.test/cocoon/bls/directory/get-project-details?dummy=dummy&project-id=NEWPROJ");
}

// Each failing step ends the exchange there; the last status line is the
// only trace of why, and nothing is loaded.
TEST_F(CatalogueSessionTest, FailingStepsStopTheExchange) {
  const std::string guid = "DOR01P5201KLV0001234456789abcdef";
  const std::string vk = "KLV03P5201E000000000";
  const std::string useVkUrl = std::string(kPrefix) + "/use-vk?guid=" + guid + "&vk=" + vk;
  const std::string listUrl = std::string(kPrefix) + "/content-list?guid=" + guid;
  struct Case {
    const char* name;
    std::string directory, useVk, lista;
    int requests;
    const char* lastLine;
    bool guidStored;
  } cases[] = {
      {"directory down", "", "&status=ok", "&status=ok", 1, "Server URL status= \n", false},
      {"directory error", directoryAnswer("error"), "&status=ok", "&status=ok", 1, "Server URL status= error\n", false},
      {"status without ?/&", "status=ok&project=x", "&status=ok", "&status=ok", 1, "Server URL status= \n", false},
      {"status OK in capitals", directoryAnswer("OK"), "&status=ok", "&status=ok", 1, "Server URL status= OK\n", false},
      {"use-vk refused", directoryAnswer(), "&status=unknown-vk", "&status=ok", 2, "use-vk status= unknown-vk\n", true},
      {"use-vk down", directoryAnswer(), "", "&status=ok", 2, "use-vk status= \n", true},
      {"list refused", directoryAnswer(), "&status=ok", "&status=no-content&content_0=x", 3,
       "lista status= no-content\n", true},
      {"list down", directoryAnswer(), "&status=ok", "", 3, "lista status= \n", true},
      {"status value with an unterminated escape", directoryAnswer("ok%"), "&status=ok", "&status=ok", 1,
       "Server URL status= ok%\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<platform::RegistryKey> key;
    p.registry.openKey(RegRoot::LocalMachine, settings::kSettingsKey, platform::RegAccess::Write, &key);
    key->deleteValue("P5201count");
    key->deleteValue("P5201GUID1");
    net.calls.clear();
    net.answers.clear();
    p.debug.clear();
    if (!c.directory.empty()) net.answers[kDirectoryUrl] = c.directory;
    if (!c.useVk.empty()) net.answers[useVkUrl] = c.useVk;
    if (!c.lista.empty()) net.answers[listUrl] = c.lista;

    CatalogueSession s = session();
    EXPECT_FALSE(s.GetLista());
    EXPECT_FALSE(s.loaded());
    EXPECT_EQ(static_cast<int>(net.calls.size()), c.requests);
    EXPECT_TRUE(p.debug.contains(c.lastLine)) << p.debug.text();
    EXPECT_EQ(stored("P5201GUID1") != "<missing>", c.guidStored);
    if (c.requests == 3) {
      EXPECT_EQ(s.listaText(), c.lista);  // kept as received
    }
  }
}

TEST_F(CatalogueSessionTest, RefusedListIsAskedForAgain) {
  const std::string guid = "DOR01P5201KLV0001234456789abcdef";
  serveCatalogue(guid, "KLV03P5201E000000000", "&status=busy");
  CatalogueSession s = session();
  EXPECT_FALSE(s.GetLista());
  net.answers[std::string(kPrefix) + "/content-list?guid=" + guid] = "&status=ok";
  EXPECT_TRUE(s.GetLista());
  EXPECT_EQ(net.count("text " + std::string(kDirectoryUrl)), 2);
  // The GUID made the first time is found the second time.
  EXPECT_EQ(uuidsMade, 1);
  EXPECT_EQ(stored("P5201count"), std::string("\x01\0\0\0", 4));
}

TEST_F(CatalogueSessionTest, ListModeReadsListaTxt) {
  CatalogueSession missing = session(true);
  EXPECT_TRUE(missing.GetLista());
  EXPECT_TRUE(missing.loaded());
  EXPECT_EQ(missing.listaText(), "");

  p.fs.addFile(std::string(kTemp) + "Lista.txt", "&status=whatever&content_0=x");
  CatalogueSession present = session(true);
  EXPECT_TRUE(present.GetLista());
  EXPECT_EQ(present.listaText(), "&status=whatever&content_0=x");
  EXPECT_TRUE(net.calls.empty());
}

TEST_F(CatalogueSessionTest, RestoredListCountsAsLoaded) {
  CatalogueSession s = session();
  s.restoreLista("&status=ok");
  EXPECT_TRUE(s.GetLista());
  EXPECT_TRUE(net.calls.empty());
  s.clearLoaded();
  EXPECT_FALSE(s.GetLista());
  EXPECT_FALSE(net.calls.empty());
}

TEST_F(CatalogueSessionTest, NewGuidShape) {
  struct Expect {
    const char* serial;
    std::string guid;
  };
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const Expect expects[] = {
      {"KLV0001234", "DOR01P5201KLV0001234" + hex.substr(32 - 12)},
      {"K", "DOR00P5201" + hex.substr(32 - 22)},
      {"", "DOR00P5201" + hex.substr(32 - 22)},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "DOR01P5201ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"ABCDEFGHIJKLMNOPQRSTUV", "DOR01P5201ABCDEFGHIJKLMNOPQRSTUV"},
  };
  for (const Expect& e : expects) {
    SCOPED_TRACE(e.serial);
    device.identity.serial = e.serial;
    CatalogueSession s = session();
    {
      std::unique_ptr<platform::RegistryKey> key;
      p.registry.openKey(RegRoot::LocalMachine, settings::kSettingsKey, platform::RegAccess::Write, &key);
      key->deleteValue("P5201count");
    }
    s.GetTheGUID();
    EXPECT_EQ(s.guid(), e.guid);
    if (std::string(e.serial).size() < 23) {
      EXPECT_EQ(s.guid().size(), 32u);
    }
  }
}

TEST_F(CatalogueSessionTest, StoredGuidsAreFoundByTheirRules) {
  auto put = [&](const std::vector<std::string>& guids) {
    std::unique_ptr<platform::RegistryKey> key;
    p.registry.openKey(RegRoot::LocalMachine, settings::kSettingsKey, platform::RegAccess::Write, &key);
    const std::uint32_t count = static_cast<std::uint32_t>(guids.size());
    key->setValue("P5201count", platform::kRegDword, &count, 4);
    for (std::size_t i = 0; i < guids.size(); ++i) {
      key->setValue("P5201GUID" + std::to_string(i + 1), platform::kRegSz, guids[i].c_str(), guids[i].size() + 1);
    }
  };
  struct Case {
    const char* name;
    const char* serial;
    std::vector<std::string> stored;
    const char* found;  // nullptr: a new GUID is made
  } cases[] = {
      {"one, short serial, any content", "", {"SOMETHINGELSE"}, "SOMETHINGELSE"},
      {"one, long serial, contains it", "KLV0001234", {"DOR01P5201KLV0001234aaaa"}, "DOR01P5201KLV0001234aaaa"},
      {"one, long serial, other player", "KLV0001234", {"DOR01P5201KLV0009999aaaa"}, nullptr},
      {"two, short serial, only DOR00", "", {"DOR01P5201KLV1xx", "DOR00P5201yy"}, "DOR00P5201yy"},
      {"two, short serial, no DOR00", "", {"SOMETHINGELSE", "OTHER"}, nullptr},
      {"two, long serial, second matches", "KS42", {"DOR01P5201KS41a", "DOR01P5201KS42b"}, "DOR01P5201KS42b"},
      {"three, empty one skipped", "KS42", {"", "DOR01P5201KS42c", "DOR01P5201KS42d"}, "DOR01P5201KS42c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.identity.serial = c.serial;
    put(c.stored);
    CatalogueSession s = session();
    const int before = uuidsMade;
    s.GetTheGUID();
    if (c.found) {
      EXPECT_EQ(s.guid(), c.found);
      EXPECT_EQ(uuidsMade, before);
    } else {
      EXPECT_EQ(uuidsMade, before + 1);
      // Added as the next number.
      EXPECT_EQ(stored("P5201GUID" + std::to_string(c.stored.size() + 1)), s.guid() + std::string(1, '\0'));
    }
  }
}

TEST_F(CatalogueSessionTest, SecondPlayerOfTheSameTypeGetsItsOwnGuid) {
  CatalogueSession first = session();
  first.GetTheGUID();
  device.identity.serial = "KLV0009999";
  CatalogueSession second = session();
  second.GetTheGUID();
  EXPECT_NE(first.guid(), second.guid());
  EXPECT_EQ(stored("P5201count"), std::string("\x02\0\0\0", 4));
  // Each finds its own again.
  device.identity.serial = "KLV0001234";
  CatalogueSession again = session();
  EXPECT_EQ(again.FindGUIDInRegistry(), 0u);
  EXPECT_EQ(again.guid(), first.guid());
}

TEST_F(CatalogueSessionTest, GuidThatCannotBeStoredIsStillUsed) {
  p.registry.failOpen(RegRoot::LocalMachine, settings::kSettingsKey, platform::kErrAccessDenied);
  const std::string guid = "DOR01P5201KLV0001234456789abcdef";
  serveCatalogue(guid, "KLV03P5201E000000000", "&status=ok");
  CatalogueSession s = session();
  EXPECT_EQ(s.SaveGUIDInRegistry("x"), CatalogueSession::kNotFound);
  EXPECT_TRUE(s.GetLista());
  EXPECT_EQ(s.guid(), guid);
}

}  // namespace
}  // namespace kelva
