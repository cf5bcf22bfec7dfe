// The initiator against the simulated player with the habits of real
// responders: bounded waits, recovery through Cancel, refused storage and
// parent, bounded transfers, late handles, unprompted events; and sending a
// local file as an object (and deleting one by name) in each habit.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "mtp/mtp_send.h"
#include "unit/mtp/mtp_sim_fixture.h"

namespace kelva::mtp {
namespace {

using sim::SimFault;
using sim::SimHabits;
using testing::kDevicePath;
using testing::MtpSimTest;
using Kind = SimFault::Kind;

constexpr std::uint32_t kFirstStorage = 0x00010001;
constexpr std::int64_t kFileTime = 1797338096;  // 2026-12-15 12:34:56 UTC

SimHabits habits(void (*set)(SimHabits&)) {
  SimHabits h;
  set(h);
  return h;
}

// A fixture with a second storage (so that "the first" means something), a
// local file system and a send context.
class MtpHabitTest : public MtpSimTest {
 protected:
  MtpHabitTest() {
    MtpStorageInfo card;
    card.storageType = 4;
    card.storageDescription = u"Card";
    sim.addStorage(0x00020001, card);
    ctx.fs = &files;
    ctx.lastWriteTime = [](const std::string&, std::int64_t* t) {
      *t = kFileTime;
      return true;
    };
    ctx.trace = [this](const std::string& line) { traces += line; };
  }

  void openAndStart(MtpEventCallback callback = nullptr, void* context = nullptr) {
    ASSERT_EQ(device->Open(device.get(), kDevicePath, callback, context), kMtpOk);
    std::uint16_t code = 0;
    ASSERT_EQ(device->OpenSession(device.get(), 1, &code), kMtpOk);
    ctx.device = device.get();
  }

  // A local file of `size` bytes with a recognisable pattern.
  std::string addLocalFile(const std::string& path, std::size_t size) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    files.addFile(path, content);
    return content;
  }

  static std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

  std::vector<sim::SimObject> objectsNamed(const std::u16string& name) {
    std::vector<sim::SimObject> out;
    for (auto& o : sim.objects()) {
      if (o.info.fileName == name) out.push_back(o);
    }
    return out;
  }

  std::vector<sim::SimCommand> commandsWithCode(std::uint16_t code) {
    std::vector<sim::SimCommand> out;
    for (auto& c : sim.commands()) {
      if (c.code == code) out.push_back(c);
    }
    return out;
  }

  // The device still answers a plain transaction.
  void expectUsable() {
    std::vector<std::uint32_t> ids;
    std::uint16_t code = 0;
    EXPECT_EQ(device->GetStorageIDs(device.get(), &ids, &code), kMtpOk);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{kFirstStorage, 0x00020001}));
  }

  platform::fake::FakeFileSystem files;
  MtpSendContext ctx;
  std::string traces;
};

// ---- no wait without end ----------------------------------------------------

// OK means idle: a device that keeps answering OK but never answers the
// command is given a few slices; busy gets more, but not without end.
TEST_F(MtpHabitTest, StatusWaitIsBoundedForIdleAndBusyDevices) {
  openAndStart();
  struct Case {
    const char* name;
    SimHabits habits;
    SimFault fault;
    int result;
    int statusQueries;  // during the wait, and (after a failure) one after the recovery's Cancel
  };
  const Case cases[] = {
      {"busy a while, then the answer", {}, {Kind::NoAnswer, 0, 20, false, {}, {}}, kMtpOk, 21},
      {"busy for good", {}, {Kind::NoAnswer, 0, 100000, false, {}, {}}, kMtpTimeout, kBusySliceLimit + 1},
      // Last: the deadlock lasts.
      {"deadlocked, status OK", habits([](SimHabits& h) { h.deadlockOn = kOpGetNumObjects; }), {}, kMtpTimeout,
       kIdleSliceLimit + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.setHabits(c.habits);
    if (c.fault.kind == Kind::NoAnswer) sim.injectFault(kOpGetNumObjects, c.fault);
    int before = sim.statusQueries();
    std::uint32_t n = 0;
    std::uint16_t code = 0;
    EXPECT_EQ(device->GetNumObjects(device.get(), kMtpStorageAll, 0, 0, &n, &code), c.result);
    EXPECT_EQ(sim.statusQueries() - before, c.statusQueries);
  }
}

// A device with no status at all is treated like an idle one: bounded.
TEST_F(MtpHabitTest, DeviceWithoutStatusIsWaitedForABoundedTime) {
  openAndStart();
  sim.setHabits(habits([](SimHabits& h) {
    h.noDeviceStatus = true;
    h.deadlockOn = kOpGetObjectHandles;
  }));
  std::vector<std::uint32_t> handles;
  std::uint16_t code = 0;
  EXPECT_EQ(device->GetObjectHandles(device.get(), kMtpStorageAll, 0, 0, &handles, &code), kMtpTimeout);
  // Every later transaction ends too, each within its bound.
  EXPECT_NE(device->GetStorageIDs(device.get(), &handles, &code), kMtpOk);
}

// Two transactions in a row unanswered by an idle device: it is deadlocked,
// and the next commands fail at once instead of waiting again. Opening the
// device again starts afresh.
TEST_F(MtpHabitTest, DeadlockedDeviceIsGivenUpAfterTwoUnansweredTransactions) {
  openAndStart();
  sim.setHabits(habits([](SimHabits& h) { h.deadlockOn = kOpGetStorageIds; }));
  std::vector<std::uint32_t> ids;
  std::uint16_t code = 0;
  EXPECT_EQ(device->GetStorageIDs(device.get(), &ids, &code), kMtpTimeout);
  EXPECT_EQ(device->GetStorageIDs(device.get(), &ids, &code), kMtpTimeout);
  std::size_t sent = sim.commands().size();
  int queries = sim.statusQueries();
  EXPECT_EQ(device->GetStorageIDs(device.get(), &ids, &code), kMtpTimeout);
  EXPECT_EQ(sim.commands().size(), sent);
  EXPECT_EQ(sim.statusQueries(), queries);
  ASSERT_EQ(device->Close(device.get()), kMtpOk);
  ASSERT_EQ(device->Open(device.get(), kDevicePath, nullptr, nullptr), kMtpOk);
  MtpDeviceInfo info;
  EXPECT_EQ(device->GetDeviceInfo(device.get(), &info, &code), kMtpTimeout);  // still deadlocked, but asked
  EXPECT_EQ(sim.commands().size(), sent + 1);
}

// ---- recovery includes Cancel -------------------------------------------------

// The device stalls bulk-out in the middle of a data phase. Recovery must end
// the transaction in the device too, or the next command is taken as data.
// Where the device gives no status and ignores Device Reset, only the Cancel
// request does that, and the next transaction shows that it worked.
TEST_F(MtpHabitTest, RecoveryCancelsTheTransactionTheDeviceStillHolds) {
  openAndStart();
  struct Case {
    const char* name;
    SimHabits habits;
  };
  const Case cases[] = {
      {"status and reset supported", {}},
      {"no status, reset ignored", habits([](SimHabits& h) {
         h.noDeviceStatus = true;
         h.resetIgnored = true;
       })},
      // The cancelled transaction's late response is not taken for the next one's.
      {"cancel answered with a response", habits([](SimHabits& h) { h.cancelResponse = true; })},
      {"cancel answered, no status", habits([](SimHabits& h) {
         h.cancelResponse = true;
         h.noDeviceStatus = true;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.setHabits(c.habits);
    MtpObjectInfo info;
    info.fileName = u"half.bin";
    std::uint32_t s = 0, p = 0, h = 0;
    std::uint16_t code = 0;
    ASSERT_EQ(device->SendObjectInfo(device.get(), kFirstStorage, kMtpParentRoot, info, &s, &p, &h, &code), kMtpOk);
    sim.injectFault(kOpSendObject, {Kind::StallBulkOut, 0, 8192, false, {}, {}});
    std::vector<std::uint8_t> data(100000, 0x33);
    ASSERT_EQ(device->BeginSendObject(device.get(), static_cast<std::uint32_t>(data.size())), kMtpOk);
    EXPECT_EQ(device->WriteDataChunk(device.get(), data.data(), static_cast<std::uint32_t>(data.size())),
              MtpResultFromSysError(platform::kErrPipeStalled));
    auto requests = sim.classRequests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), 0x64), requests.end());
    EXPECT_EQ(device->CancelTransfer(device.get()), kMtpOk);
    expectUsable();
    EXPECT_TRUE(sim.sessionOpen());
    std::uint16_t deleteCode = 0;
    EXPECT_EQ(device->DeleteObject(device.get(), h, 0, &deleteCode), kMtpOk);
  }
}

// A cancel the device cannot confirm by status counts when the next
// transaction gets its own answer, and fails (7) when it does not.
TEST_F(MtpHabitTest, UnconfirmedCancelIsJudgedByTheNextTransaction) {
  openAndStart();
  struct Case {
    const char* name;
    SimHabits habits;
    int result;
  };
  const Case cases[] = {
      {"status OK", {}, kMtpOk},
      {"no status, answers again", habits([](SimHabits& h) { h.noDeviceStatus = true; }), kMtpOk},
      {"no status, cancel answered", habits([](SimHabits& h) {
         h.noDeviceStatus = true;
         h.cancelResponse = true;
       }),
       kMtpOk},
      {"no status, never answers again", habits([](SimHabits& h) {
         h.noDeviceStatus = true;
         h.deadlockOn = kOpGetDeviceInfo;
       }),
       kMtpInvalidDatatype},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.setHabits(c.habits);
    std::vector<std::uint8_t> part(4096, 1);
    ASSERT_EQ(device->BeginSendObject(device.get(), 100000), kMtpOk);
    ASSERT_EQ(device->WriteDataChunk(device.get(), part.data(), 4096), kMtpOk);
    EXPECT_EQ(device->CancelTransfer(device.get()), c.result);
  }
}

// ---- storage 0 and parent 0 refused ---------------------------------------------

TEST_F(MtpHabitTest, RefusedStorageAndParentAreRetriedWithTheFirstStorageRoot) {
  openAndStart();
  struct Case {
    const char* name;
    bool refused;
    std::vector<std::vector<std::uint32_t>> sendInfoParams;
  };
  const Case cases[] = {
      {"responder chooses", false, {{0, 0}}},
      {"storage 0 refused", true, {{0, 0}, {kFirstStorage, kMtpParentRoot}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimHabits h;
    h.storageZeroRefused = c.refused;
    sim.setHabits(h);
    std::size_t before = commandsWithCode(kOpSendObjectInfo).size();
    std::string content = addLocalFile("C:\\pkg\\Kelva.fw", 5000);
    ASSERT_EQ(SendFileMTP(ctx, "C:\\pkg\\Kelva.fw"), 1) << traces;
    auto sent = commandsWithCode(kOpSendObjectInfo);
    std::vector<std::vector<std::uint32_t>> params;
    for (std::size_t i = before; i < sent.size(); ++i) params.push_back(sent[i].params);
    EXPECT_EQ(params, c.sendInfoParams);
    auto objects = objectsNamed(u"kelva.fw");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].info.storageId, kFirstStorage);
    EXPECT_EQ(objects[0].data, bytes(content));
    // Listing "all storages" is refused too: deletion by name asks each storage.
    DeleteFileMTP_WMP10(ctx, u"KELVA.FW");
    EXPECT_TRUE(objectsNamed(u"kelva.fw").empty());
  }
}

// ---- bounded transfers ----------------------------------------------------------

// A responder that cuts transfers longer than 256 KiB, and that ends a data
// phase of whole packets only at its zero-length packet, receives every size
// whole.
TEST_F(MtpHabitTest, TransfersStayWithinThePreferredSize) {
  openAndStart();
  sim.setHabits(habits([](SimHabits& h) { h.transferBoundaries = true; }));
  const std::size_t sizes[] = {0, 3000, 500 + 262144, 512 * 1024 - 12, 1024 * 1024 + 100, 3 * 262144 + 500};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string content = addLocalFile("C:\\pkg\\big.bin", size);
    std::vector<std::uint64_t> progress;
    ctx.progress = [&](std::uint64_t sent, std::uint64_t total) {
      EXPECT_EQ(total, size);
      progress.push_back(sent);
    };
    std::size_t before = sim.bulkOutWrites().size();
    ASSERT_EQ(SendFileMTP(ctx, "C:\\pkg\\big.bin"), 1) << traces;
    auto writes = sim.bulkOutWrites();
    for (std::size_t i = before; i < writes.size(); ++i) EXPECT_LE(writes[i], kOptimalTransferSize);
    auto objects = objectsNamed(u"big.bin");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].data, bytes(content));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), size);
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_EQ(progress[i] - progress[i - 1] <= 262144, true);
    DeleteFileMTP_WMP10(ctx, u"big.bin");
    ASSERT_TRUE(objectsNamed(u"big.bin").empty());
  }
}

// The long send's packets, handed over as one chunk: transfers are cut at
// 256 KiB, and a data phase of whole packets still ends with one zero-length
// packet. A responder that truncates longer transfers gets every byte.
TEST_F(MtpHabitTest, LongDataPhaseKeepsWholePacketsAndTheZeroLengthPacket) {
  openAndStart();
  sim.setHabits(habits([](SimHabits& h) { h.transferBoundaries = true; }));
  struct Case {
    std::uint32_t payload;
    std::vector<std::uint32_t> writes;  // after the command container
  };
  const Case cases[] = {
      {500 + 2 * 262144, {512, 262144, 262144, 0}},
      {500 + 262144 + 10, {512, 262144, 10}},
      {500 + 262144 + 512 + 7, {512, 262144, 512, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    MtpObjectInfo info;
    info.fileName = u"x";
    std::uint32_t s = 0, p = 0, h = 0;
    std::uint16_t code = 0;
    ASSERT_EQ(device->SendObjectInfo(device.get(), 0, 0, info, &s, &p, &h, &code), kMtpOk);
    std::size_t before = sim.bulkOutWrites().size();
    std::vector<std::uint8_t> data(c.payload, 0x5A);
    ASSERT_EQ(device->BeginSendObject(device.get(), c.payload), kMtpOk);
    ASSERT_EQ(device->WriteDataChunk(device.get(), data.data(), c.payload), kMtpOk);
    ASSERT_EQ(device->EndTransfer(device.get(), &code), kMtpOk);
    auto writes = sim.bulkOutWrites();
    std::vector<std::uint32_t> phase(writes.begin() + static_cast<std::ptrdiff_t>(before) + 1, writes.end());
    EXPECT_EQ(phase, c.writes);
    bool whole = false;
    for (auto& o : sim.objects()) whole |= o.handle == h && o.data == data;
    EXPECT_TRUE(whole);
  }
}

// A data phase in of more than 256 KiB arrives whole, read in transfers of at
// most 256 KiB.
TEST_F(MtpHabitTest, LongDataPhaseInIsReadInBoundedTransfers) {
  const std::uint32_t count = 70000;  // 4 + 4 * 70000 bytes of handles
  for (std::uint32_t i = 0; i < count; ++i) sim.addObject(kFirstStorage, u"o", {});
  openAndStart();
  sim.setHabits(habits([](SimHabits& h) { h.transferBoundaries = true; }));
  std::size_t before = sim.bulkInReads().size();
  std::vector<std::uint32_t> handles;
  std::uint16_t code = 0;
  ASSERT_EQ(device->GetObjectHandles(device.get(), kMtpStorageAll, 0, 0, &handles, &code), kMtpOk);
  ASSERT_EQ(handles.size(), count);
  EXPECT_EQ(handles.front(), 1u);
  EXPECT_EQ(handles.back(), count);
  auto reads = sim.bulkInReads();
  ASSERT_GT(reads.size(), before);
  for (std::size_t i = before; i < reads.size(); ++i) EXPECT_LE(reads[i], kOptimalTransferSize);
  expectUsable();
}

// ---- handles that appear late ---------------------------------------------------

// A send that fails leaves nothing behind; when the device renumbered the new
// object, the handle from SendObjectInfo is refused and the object is found by
// name. Objects of other names stay.
TEST_F(MtpHabitTest, FailedSendRemovesThePartlySentObject) {
  struct Case {
    const char* name;
    SimHabits habits;
    SimFault fault;
    bool byName;
  };
  const Case cases[] = {
      {"error response, handle kept", {}, {Kind::ResponseCode, 0x2002, 0, false, {}, {}}, false},
      {"error response, late handles", habits([](SimHabits& h) { h.lateHandles = true; }),
       {Kind::ResponseCode, 0x2002, 0, false, {}, {}}, true},
      {"stall mid-data, late handles, no status, reset ignored", habits([](SimHabits& h) {
         h.lateHandles = true;
         h.noDeviceStatus = true;
         h.resetIgnored = true;
       }),
       {Kind::StallBulkOut, 0, 300000, false, {}, {}}, true},
      {"stall mid-data, storage 0 refused, transfer boundaries", habits([](SimHabits& h) {
         h.storageZeroRefused = true;
         h.transferBoundaries = true;
       }),
       {Kind::StallBulkOut, 0, 300000, false, {}, {}}, false},
  };
  addLocalFile("C:\\pkg\\fw.bin", 700000);
  sim.addObject(kFirstStorage, u"other.bin", {1, 2, 3});
  openAndStart();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.setHabits(c.habits);
    sim.injectFault(kOpSendObject, c.fault);
    std::size_t listingsBefore = commandsWithCode(kOpGetObjectHandles).size();
    EXPECT_EQ(SendFileMTP(ctx, "C:\\pkg\\fw.bin"), 0);
    EXPECT_TRUE(objectsNamed(u"fw.bin").empty());
    EXPECT_EQ(objectsNamed(u"other.bin").size(), 1u);
    EXPECT_EQ(commandsWithCode(kOpGetObjectHandles).size() > listingsBefore, c.byName);
    expectUsable();
    // The device takes the file afterwards.
    ASSERT_EQ(SendFileMTP(ctx, "C:\\pkg\\fw.bin"), 1) << traces;
    DeleteFileMTP_WMP10(ctx, u"fw.bin");
    ASSERT_TRUE(objectsNamed(u"fw.bin").empty());
  }
}

// A deadlock at the end of the send (status keeps saying OK) fails the send
// within its bounds instead of hanging.
TEST_F(MtpHabitTest, DeadlockAtTheEndOfTheSendFailsIt) {
  addLocalFile("C:\\pkg\\fw.bin", 40000);
  openAndStart();
  sim.setHabits(habits([](SimHabits& h) { h.deadlockOn = kOpSendObject; }));
  EXPECT_EQ(SendFileMTP(ctx, "C:\\pkg\\fw.bin"), 0);
  EXPECT_NE(traces.find("URLDownloadPackage--SendFileMTP: EndTransfer Failed\n"), std::string::npos) << traces;
}

// ---- unprompted events ----------------------------------------------------------

TEST_F(MtpHabitTest, UnpromptedEventsDoNotDisturbTheUpload) {
  struct Seen {
    std::atomic<int> changed{0};
  } seen;
  auto callback = [](void* context, const MtpEvent& e) {
    if (e.code == 0x4007) ++static_cast<Seen*>(context)->changed;
  };
  sim.setHabits(habits([](SimHabits& h) { h.unpromptedEvents = true; }));
  std::string a = addLocalFile("C:\\pkg\\a.bin", 70000);
  std::string b = addLocalFile("C:\\pkg\\b.bin", 512 * 3 - 12);
  openAndStart(callback, &seen);
  ASSERT_EQ(SendFileMTP(ctx, "C:\\pkg\\a.bin"), 1) << traces;
  ASSERT_EQ(SendFileMTP(ctx, "C:\\pkg\\b.bin"), 1) << traces;
  for (int i = 0; i < 20000 && seen.changed < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(seen.changed, 4);
  EXPECT_EQ(objectsNamed(u"a.bin").at(0).data, bytes(a));
  EXPECT_EQ(objectsNamed(u"b.bin").at(0).data, bytes(b));
  expectUsable();
}

// ---- the send itself, in every habit ---------------------------------------------

TEST_F(MtpHabitTest, SendAndDeleteWorkInEveryHabit) {
  struct Case {
    const char* name;
    SimHabits habits;
  };
  const Case cases[] = {
      {"none", {}},
      {"transfer boundaries", habits([](SimHabits& h) { h.transferBoundaries = true; })},
      {"no device status", habits([](SimHabits& h) { h.noDeviceStatus = true; })},
      {"reset ignored", habits([](SimHabits& h) { h.resetIgnored = true; })},
      {"storage 0 refused", habits([](SimHabits& h) { h.storageZeroRefused = true; })},
      {"late handles", habits([](SimHabits& h) { h.lateHandles = true; })},
      {"unprompted events", habits([](SimHabits& h) { h.unpromptedEvents = true; })},
      {"cancel answered", habits([](SimHabits& h) { h.cancelResponse = true; })},
      {"all of them", habits([](SimHabits& h) {
         h.transferBoundaries = h.noDeviceStatus = h.resetIgnored = h.storageZeroRefused = h.lateHandles =
             h.unpromptedEvents = h.cancelResponse = true;
       })},
  };
  std::string content = addLocalFile("C:\\Temp\\Package\\KELVA_P520.FW", 262144 + 4096);
  openAndStart();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.setHabits(c.habits);
    ASSERT_EQ(SendFileMTP(ctx, "C:\\Temp\\Package\\KELVA_P520.FW"), 1) << traces;
    auto objects = objectsNamed(u"kelva_p520.fw");
    ASSERT_EQ(objects.size(), 1u);
    const MtpObjectInfo& info = objects[0].info;
    EXPECT_EQ(objects[0].data, bytes(content));
    EXPECT_EQ(info.objectFormat, kMtpFormatUndefined);
    EXPECT_EQ(info.compressedSize, content.size());
    EXPECT_EQ(info.modificationDate, u"20261215T123456.00");
    EXPECT_EQ(info.captureDate, u"20261215T123456.00");
    EXPECT_EQ(info.keywords, u"");
    DeleteFileMTP_WMP10(ctx, u"Kelva_P520.fw");
    EXPECT_TRUE(objectsNamed(u"kelva_p520.fw").empty());
  }
  EXPECT_EQ(traces, "");
}

TEST_F(MtpHabitTest, DeleteByNameTakesTheFirstMatchIgnoringCase) {
  std::uint32_t readme = sim.addObject(kFirstStorage, u"Readme.TXT", {});
  sim.addObject(kFirstStorage, u"KELVA.FW", {1});
  std::uint32_t second = sim.addObject(0x00020001, u"kelva.fw", {2});
  openAndStart();
  DeleteFileMTP_WMP10(ctx, u"Kelva.Fw");
  std::vector<std::uint32_t> left;
  for (auto& o : sim.objects()) left.push_back(o.handle);
  EXPECT_EQ(left, (std::vector<std::uint32_t>{readme, second}));
  DeleteFileMTP_WMP10(ctx, u"kelva.fw2");
  DeleteFileMTP_WMP10(ctx, u"kelva.f");
  EXPECT_EQ(sim.objects().size(), 2u);
}

TEST_F(MtpHabitTest, SendFailuresAreTraced) {
  openAndStart();
  struct Case {
    const char* name;
    const char* path;
    SimFault fault;
    std::string trace;
  };
  files.addFile("C:\\pkg\\ok.bin", "abc");
  const Case cases[] = {
      {"missing file", "C:\\pkg\\missing.bin", {}, "URLDownloadPackage--SendFileMTP: unable to open file and stat C:\\pkg\\missing.bin: error 2\n"},
      {"store full", "C:\\pkg\\ok.bin", {Kind::ResponseCode, 0x200C, 0, false, {}, {}},
       "URLDownloadPackage--SendFileMTP: SendObjectInfo Failed, Response Code=8204\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    traces.clear();
    if (c.fault.kind == Kind::ResponseCode && c.fault.code != 0) sim.injectFault(kOpSendObjectInfo, c.fault);
    EXPECT_EQ(SendFileMTP(ctx, c.path), 0);
    EXPECT_EQ(traces, c.trace);
    EXPECT_TRUE(sim.objects().empty());
  }
  traces.clear();
  sim.injectFault(kOpSendObject, {Kind::ResponseCode, 0x2002, 0, false, {}, {}});
  EXPECT_EQ(SendFileMTP(ctx, "C:\\pkg\\ok.bin"), 0);
  EXPECT_EQ(traces, "URLDownloadPackage--SendFileMTP: Received error MTP response: 0x2002\n");
  EXPECT_TRUE(sim.objects().empty());
}

TEST(MtpSendNames, NameAndDate) {
  struct NameCase {
    const char* path;
    std::u16string name;
  };
  const NameCase names[] = {
      {"C:\\Temp\\Package\\KELVA.FW", u"kelva.fw"},
      {"/tmp/pkg/Firmware.Bin", u"firmware.bin"},
      {"plain.TXT", u"plain.txt"},
  };
  for (const NameCase& c : names) EXPECT_EQ(MtpObjectNameForPath(c.path), c.name) << c.path;
  struct DateCase {
    std::int64_t t;
    std::u16string text;
  };
  const DateCase dates[] = {
      {0, u"19700101T000000.00"},
      {kFileTime, u"20261215T123456.00"},
      {951782400, u"20000229T000000.00"},   // leap day of a century leap year
      {4102444799, u"20991231T235959.00"},
      {-1, u"19691231T235959.00"},
  };
  for (const DateCase& c : dates) EXPECT_EQ(MtpDateTime(c.t), c.text) << c.t;
}

TEST(MtpSimHabits, NamesParse) {
  struct Case {
    const char* text;
    bool ok;
    bool boundaries, noStatus, resetIgnored, storage0, late, events, cancelResponse;
    std::uint16_t deadlock;
  };
  const Case cases[] = {
      {"", true, false, false, false, false, false, false, false, 0},
      {"transfer-boundaries,no-device-status,reset-ignored", true, true, true, true, false, false, false, false, 0},
      {"storage-zero-refused,late-handles,unprompted-events", true, false, false, false, true, true, true, false, 0},
      {"cancel-response", true, false, false, false, false, false, false, true, 0},
      {"deadlock", true, false, false, false, false, false, false, false, 0x100D},
      {"deadlock=1007", true, false, false, false, false, false, false, false, 0x1007},
      {"deadlock=10070", false, false, false, false, false, false, false, false, 0},
      {"deadlock=zz", false, false, false, false, false, false, false, false, 0},
      {"late-handles,,", false, false, false, false, false, false, false, false, 0},
      {"fast", false, false, false, false, false, false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SimHabits h;
    std::string error;
    ASSERT_EQ(sim::parseSimHabits(c.text, &h, &error), c.ok);
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(h.transferBoundaries, c.boundaries);
    EXPECT_EQ(h.noDeviceStatus, c.noStatus);
    EXPECT_EQ(h.resetIgnored, c.resetIgnored);
    EXPECT_EQ(h.storageZeroRefused, c.storage0);
    EXPECT_EQ(h.lateHandles, c.late);
    EXPECT_EQ(h.unpromptedEvents, c.events);
    EXPECT_EQ(h.cancelResponse, c.cancelResponse);
    EXPECT_EQ(h.deadlockOn, c.deadlock);
  }
}

}  // namespace
}  // namespace kelva::mtp
