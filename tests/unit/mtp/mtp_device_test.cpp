// The operation layer and the transport against the simulated player.
#include <atomic>
#include <thread>

#include "unit/mtp/mtp_sim_fixture.h"

namespace kelva::mtp {
namespace {

using sim::SimFault;
using testing::kDevicePath;
using testing::MtpSimTest;
using Kind = SimFault::Kind;

// Every operation goes through a function pointer on the device object that takes the device
// itself as its first argument, returns a kMtp result, and writes the device's response code
// through the last argument; the simulator records each command so the sequence can be checked at
// the end.
TEST_F(MtpSimTest, IdentifiesThePlayerThroughASession) {
  // The fixture helper sends the OpenSession that appears as the first recorded command below,
  // with session id 1.
  openWithSession();
  std::uint16_t code = 0;
  MtpDeviceInfo info;
  ASSERT_EQ(device->GetDeviceInfo(device.get(), &info, &code), kMtpOk);
  EXPECT_EQ(code, kMtpResponseOk);
  EXPECT_EQ(MtpDeviceInfo_GetManufacturer(info), u"Dorvane");
  EXPECT_EQ(MtpDeviceInfo_GetModel(info), u"Kelva K2");
  EXPECT_EQ(MtpDeviceInfo_GetSerialNumber(info), u"0123456789ABCDEF");

  std::vector<std::uint32_t> ids;
  ASSERT_EQ(device->GetStorageIDs(device.get(), &ids, &code), kMtpOk);
  // The simulated player has exactly one storage, and its id is used as the parameter of the
  // GetStorageInfo below.
  ASSERT_EQ(ids, std::vector<std::uint32_t>{0x00010001});
  MtpStorageInfo storage;
  ASSERT_EQ(device->GetStorageInfo(device.get(), ids[0], &storage, &code), kMtpOk);
  EXPECT_EQ(MtpStorageInfo_GetMaxCapacity(storage), 4000000000ull);
  EXPECT_EQ(MtpStorageInfo_GetVolumeLabel(storage), u"KELVA");

  // Close after CloseSession sends nothing more, which is why exactly five commands are recorded.
  ASSERT_EQ(device->CloseSession(device.get(), &code), kMtpOk);
  ASSERT_EQ(device->Close(device.get()), kMtpOk);

  // Outside a session the transaction id is 0; inside, they count from 1.
  auto cmds = sim.commands();
  // The five commands are OpenSession, GetDeviceInfo, GetStorageIDs, GetStorageInfo and
  // CloseSession.
  ASSERT_EQ(cmds.size(), 5u);
  EXPECT_EQ(cmds[0].code, kOpOpenSession);
  EXPECT_EQ(cmds[0].transactionId, 0u);
  EXPECT_EQ(cmds[0].params, std::vector<std::uint32_t>{1});
  EXPECT_EQ(cmds[1].transactionId, 1u);
  EXPECT_EQ(cmds[2].transactionId, 2u);
  EXPECT_EQ(cmds[3].transactionId, 3u);
  EXPECT_EQ(cmds[3].params, std::vector<std::uint32_t>{0x00010001});
  EXPECT_EQ(cmds[4].code, kOpCloseSession);
  // CloseSession still belongs to the session, so it takes the next id, 4, rather than 0.
  EXPECT_EQ(cmds[4].transactionId, 4u);
}

// Checks the local refusals of Open and OpenSession, which return an error before any command
// reaches the simulator, and checks that Close also ends an open session.
TEST_F(MtpSimTest, SessionRules) {
  std::uint16_t code = 0x1234;
  // Not open: 10 without touching the device.
  EXPECT_EQ(device->OpenSession(device.get(), 1, &code), kMtpNotReady);
  ASSERT_EQ(device->Open(device.get(), kDevicePath, nullptr, nullptr), kMtpOk);
  // Opening an already open device is refused with kMtpAccessDenied instead of reopening it.
  EXPECT_EQ(device->Open(device.get(), kDevicePath, nullptr, nullptr), kMtpAccessDenied);
  // Session id 0 is rejected, and so is a null response-code pointer, both as kMtpInvalidArgument.
  EXPECT_EQ(device->OpenSession(device.get(), 0, &code), kMtpInvalidArgument);
  EXPECT_EQ(device->OpenSession(device.get(), 1, nullptr), kMtpInvalidArgument);
  ASSERT_EQ(device->OpenSession(device.get(), 7, &code), kMtpOk);
  // The command count is taken here so the next assertion can show that the second OpenSession
  // never reached the device.
  std::size_t sent = sim.commands().size();
  EXPECT_EQ(device->OpenSession(device.get(), 8, &code), kMtpInvalidArgument);
  EXPECT_EQ(sim.commands().size(), sent);  // refused without contacting the device
  bool open = false;
  device->IsSessionOpen(device.get(), &open);
  EXPECT_TRUE(open);
  // Close closes the session first.
  ASSERT_EQ(device->Close(device.get()), kMtpOk);
  // The simulator's own state shows that the session was closed on the device and not only
  // locally.
  EXPECT_FALSE(sim.sessionOpen());
  EXPECT_EQ(sim.commands().back().code, kOpCloseSession);
  // The same flag is reused; IsDeviceOpen overwrites it with false after Close.
  device->IsDeviceOpen(device.get(), &open);
  EXPECT_FALSE(open);
}

TEST_F(MtpSimTest, TransactionIdAfter0xFFFFFFFEIsOne) {
  openWithSession();
  // The test hook places the counter three ids below the wrap, so three calls reach it.
  MtpDevice_SetNextTransactionId(device.get(), 0xFFFFFFFD);
  std::uint32_t n = 0;
  std::uint16_t code = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(device->GetNumObjects(device.get(), 0xFFFFFFFF, 0, 0, &n, &code), kMtpOk);
  auto cmds = sim.commands();
  // Four commands are recorded: the helper's OpenSession plus the three GetNumObjects calls.
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[1].transactionId, 0xFFFFFFFDu);
  EXPECT_EQ(cmds[2].transactionId, 0xFFFFFFFEu);
  // Worked trace: 0xFFFFFFFD, then 0xFFFFFFFE, then 1, so neither 0xFFFFFFFF nor 0 is ever used
  // inside a session.
  EXPECT_EQ(cmds[3].transactionId, 1u);
  // Closing the session resets the counter; outside a session ids are 0.
  ASSERT_EQ(device->CloseSession(device.get(), &code), kMtpOk);
  // CloseSession uses the next id after the wrap, 2; the counter is reset only once it has been
  // sent.
  EXPECT_EQ(sim.commands().back().transactionId, 2u);
  MtpDeviceInfo info;
  ASSERT_EQ(device->GetDeviceInfo(device.get(), &info, &code), kMtpOk);
  // With no session open, GetDeviceInfo goes out with transaction id 0.
  EXPECT_EQ(sim.commands().back().transactionId, 0u);
  ASSERT_EQ(device->OpenSession(device.get(), 3, &code), kMtpOk);
  ASSERT_EQ(device->GetNumObjects(device.get(), 0xFFFFFFFF, 0, 0, &n, &code), kMtpOk);
  // A new session numbers its transactions from 1 again.
  EXPECT_EQ(sim.commands().back().transactionId, 1u);
}

TEST_F(MtpSimTest, SendsAndDeletesAnObject) {
  openWithSession();
  std::unique_ptr<MtpObjectInfo> info;
  // NewObjectInfo hands the caller a fresh dataset owned by the unique_ptr.
  ASSERT_EQ(device->NewObjectInfo(device.get(), &info), kMtpOk);
  std::vector<std::uint8_t> content(3000);
  // The i * 7 byte pattern, truncated to eight bits, makes a chunk written at the wrong offset
  // show up in the byte comparison at the end.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  // Storage 0 is requested here, and the storage returned at the SendObjectInfo call is the
  // device's real one, 0x00010001.
  MtpObjectInfo_SetStorageId(*info, 0);
  MtpObjectInfo_SetFormatCode(*info, 0x3000);
  MtpObjectInfo_SetCompressedSize(*info, static_cast<std::uint32_t>(content.size()));
  MtpObjectInfo_SetParentHandle(*info, 0);
  MtpObjectInfo_SetFileName(*info, u"kelva.fw");
  MtpObjectInfo_SetModificationDate(*info, u"20261215T120000.00");
  MtpObjectInfo_SetCaptureDate(*info, u"20261215T120000.00");
  MtpObjectInfo_SetKeywords(*info, u"");

  std::uint32_t storage = 0, parent = 0, handle = 0;
  std::uint16_t code = 0;
  // Storage, parent and handle come back from the response parameters; the handle is what the
  // later handle list, info query and delete use.
  ASSERT_EQ(device->SendObjectInfo(device.get(), 0, 0, *info, &storage, &parent, &handle, &code), kMtpOk);
  EXPECT_EQ(storage, 0x00010001u);
  EXPECT_NE(handle, 0u);
  std::vector<std::uint8_t> expected;
  // The expected data phase is built with the same writer, so this checks that SendObjectInfo sent
  // the serialized dataset byte for byte.
  MtpObjectInfo_WriteToBuffer(*info, expected);
  EXPECT_EQ(sim.lastDataOut(), expected);

  // The announced length must match what the chunks add up to: 1000 + 2000 = 3000.
  ASSERT_EQ(device->BeginSendObject(device.get(), static_cast<std::uint32_t>(content.size())), kMtpOk);
  // While a transfer is open, a second BeginSendObject is refused with kMtpInvalidArgument.
  EXPECT_EQ(device->BeginSendObject(device.get(), 1), kMtpInvalidArgument);  // one transfer at a time
  ASSERT_EQ(device->WriteDataChunk(device.get(), content.data(), 1000), kMtpOk);
  ASSERT_EQ(device->WriteDataChunk(device.get(), content.data() + 1000, 2000), kMtpOk);
  // EndTransfer completes the data phase and reads the response, whose code lands in code.
  ASSERT_EQ(device->EndTransfer(device.get(), &code), kMtpOk);
  EXPECT_EQ(code, kMtpResponseOk);

  std::vector<std::uint32_t> handles;
  ASSERT_EQ(device->GetObjectHandles(device.get(), 0xFFFFFFFF, 0, 0, &handles, &code), kMtpOk);
  ASSERT_EQ(handles, std::vector<std::uint32_t>{handle});
  MtpObjectInfo got;
  ASSERT_EQ(device->GetObjectInfo(device.get(), handle, &got, &code), kMtpOk);
  EXPECT_EQ(MtpObjectInfo_GetFileName(got), u"kelva.fw");
  auto objects = sim.objects();
  ASSERT_EQ(objects.size(), 1u);
  // The simulator stored all 3000 bytes in order, so both chunks arrived at the right place.
  EXPECT_EQ(objects[0].data, content);

  ASSERT_EQ(device->DeleteObject(device.get(), handle, 0, &code), kMtpOk);
  EXPECT_TRUE(sim.objects().empty());
  // The handle no longer exists, so the device answers with an error response: the call returns
  // kMtpResponseNotOk and code carries the device's code.
  EXPECT_EQ(device->DeleteObject(device.get(), handle, 0, &code), kMtpResponseNotOk);
  EXPECT_EQ(code, 0x2009);
}

// Data phases out: a container that fills whole packets ends with a
// zero-length packet, any other length does not; whole packets go straight
// from the caller's buffer.
TEST_F(MtpSimTest, ZeroLengthPacketOnlyAfterAWholeNumberOfPackets) {
  openWithSession();
  struct Case {
    std::uint32_t payload;
    // Lengths of the bulk-out writes that make up the data phase, in order.
    std::vector<std::uint32_t> writes;  // after the command container
  };
  // The data container header takes 12 bytes of the 512-byte packet. Worked example for the last
  // case: 12 + 2548 = 2560 = 5 × 512, so the first write is the header with 500 payload bytes,
  // then 2048 bytes go straight from the buffer, and a zero-length packet follows.
  const Case cases[] = {
      {500, {512, 0}},                // 12 + 500 = one whole packet
      {501, {512, 1}},                // one byte over
      {1012, {512, 512, 0}},          // two whole packets
      {100, {112}},                   // header and payload in one short packet
      {2048 + 500, {512, 2048, 0}},   // header packet, then whole packets straight from the buffer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    std::unique_ptr<MtpObjectInfo> info;
    // Each case uses a fresh dataset with only a file name set, so one object is announced before
    // each data phase.
    device->NewObjectInfo(device.get(), &info);
    info->fileName = u"x";
    std::uint32_t s = 0, p = 0, h = 0;
    std::uint16_t code = 0;
    ASSERT_EQ(device->SendObjectInfo(device.get(), 0, 0, *info, &s, &p, &h, &code), kMtpOk);
    // Writes made before this point belong to SendObjectInfo and are skipped.
    std::size_t before = sim.bulkOutWrites().size();
    std::vector<std::uint8_t> data(c.payload, 0x5A);
    ASSERT_EQ(device->BeginSendObject(device.get(), c.payload), kMtpOk);
    ASSERT_EQ(device->WriteDataChunk(device.get(), data.data(), c.payload), kMtpOk);
    ASSERT_EQ(device->EndTransfer(device.get(), &code), kMtpOk);
    auto writes = sim.bulkOutWrites();
    // The extra +1 skips the SendObject command container, so that only the data phase writes are
    // compared.
    std::vector<std::uint32_t> phase(writes.begin() + static_cast<std::ptrdiff_t>(before) + 1, writes.end());
    EXPECT_EQ(phase, c.writes);
  }
}

TEST_F(MtpSimTest, BadAnswersToSimpleCommands) {
  openWithSession();
  // The array is a little-endian 32-bit count followed by 4-byte ids. Two ids need 4 + 2 × 4 = 12
  // bytes, so 11 bytes is one short; bytes 1,0,1,0 and 2,0,1,0 decode to 0x00010001 and
  // 0x00010002.
  std::vector<std::uint8_t> twoIdsElevenBytes{2, 0, 0, 0, 1, 0, 1, 0, 2, 0, 1};
  std::vector<std::uint8_t> twoIdsTwelveBytes{2, 0, 0, 0, 1, 0, 1, 0, 2, 0, 1, 0};
  // The four bytes beyond the declared array are ignored, giving the same two ids.
  std::vector<std::uint8_t> twoIdsSixteenBytes{2, 0, 0, 0, 1, 0, 1, 0, 2, 0, 1, 0, 9, 9, 9, 9};
  // The count reads as 0x40000000; at four bytes per id that is 2^32 bytes, one past what 32 bits
  // can hold.
  std::vector<std::uint8_t> hugeCount{0, 0, 0, 0x40, 0, 0, 0, 0};
  struct Case {
    const char* name;
    SimFault fault;
    int result;
    std::uint16_t code;
    std::vector<std::uint32_t> ids;
  };
  // As used in this file, a SimFault holds its kind, a response or container code, a length or
  // slice count, a dead-device flag, replacement data, and response parameters.
  const Case cases[] = {
      {"2 ids declared, 11 bytes", {Kind::ReplaceData, 0, 0, false, twoIdsElevenBytes, {}}, kMtpInvalidData, 0x2001, {}},
      {"2 ids declared, 12 bytes", {Kind::ReplaceData, 0, 0, false, twoIdsTwelveBytes, {}}, kMtpOk, 0x2001,
       {0x10001, 0x10002}},
      {"2 ids declared, 16 bytes", {Kind::ReplaceData, 0, 0, false, twoIdsSixteenBytes, {}}, kMtpOk, 0x2001,
       {0x10001, 0x10002}},
      {"count above 0x3FFFFFFF", {Kind::ReplaceData, 0, 0, false, hugeCount, {}}, kMtpInvalidData, 0x2001, {}},
      {"OK response, no data", {Kind::ResponseInsteadOfData, 0, 0, false, {}, {}}, kMtpNoData, 0x2001, {}},
      {"error response instead of data", {Kind::ResponseCode, 0x2002, 0, false, {}, {}}, kMtpResponseNotOk, 0x2002,
       {}},
      {"size not reported", {Kind::DataLength, 0, 0xFFFFFFFF, false, {}, {}}, kMtpSizeNotReported, 0, {}},
      {"size above the maximum", {Kind::DataLength, 0, 12 + kMtpMaxReadSize + 1, false, {}, {}}, kMtpDataTooLarge,
       0, {}},
      {"length shorter than a header", {Kind::DataLength, 0, 8, false, {}, {}}, kMtpBadHeader, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case injects its own fault just before its call.
    sim.injectFault(kOpGetStorageIds, c.fault);
    std::vector<std::uint32_t> ids;
    std::uint16_t code = 0;
    EXPECT_EQ(device->GetStorageIDs(device.get(), &ids, &code), c.result);
    // The code is the OK code whenever a response was read, and 0 where the transaction stopped in
    // its data phase.
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(ids, c.ids);
    if (c.result == kMtpSizeNotReported || c.result == kMtpDataTooLarge || c.result == kMtpBadHeader) {
      // The transaction was abandoned in its data phase: cancelling it tells
      // the device to drop the rest, and the next transaction starts clean.
      EXPECT_EQ(device->CancelTransfer(device.get()), kMtpOk);
    }
  }
}

TEST_F(MtpSimTest, ParsersRejectLyingDatasetsFromTheDevice) {
  openWithSession();
  // The 26 zero bytes stand for the fixed StorageInfo fields; the description's count byte then
  // claims 200 characters, but only one character follows.
  std::vector<std::uint8_t> lyingString(26, 0);
  lyingString.push_back(200);  // description claims 200 characters
  lyingString.insert(lyingString.end(), {'A', 0});
  sim.injectFault(kOpGetStorageInfo, {Kind::ReplaceData, 0, 0, false, lyingString, {}});
  MtpStorageInfo info;
  std::uint16_t code = 0;
  EXPECT_EQ(device->GetStorageInfo(device.get(), 0x00010001, &info, &code), kMtpInvalidData);

  // A data phase shorter than its header announced: the parser sees only what arrived.
  sim.injectFault(kOpGetDeviceInfo, {Kind::DataLength, 0, 5000, false, {}, {}});
  MtpDeviceInfo di;
  // The header claims 5000 bytes, but the parser is given only the bytes that arrived; these hold
  // a complete dataset, so parsing succeeds.
  EXPECT_EQ(device->GetDeviceInfo(device.get(), &di, &code), kMtpOk);
  EXPECT_EQ(di.model, u"Kelva K2");

  // Twenty zero bytes are too short for a DeviceInfo dataset, so parsing fails with
  // kMtpInvalidData.
  std::vector<std::uint8_t> cut(20, 0);
  sim.injectFault(kOpGetDeviceInfo, {Kind::ReplaceData, 0, 0, false, cut, {}});
  EXPECT_EQ(device->GetDeviceInfo(device.get(), &di, &code), kMtpInvalidData);

  // The device still works afterwards.
  EXPECT_EQ(device->GetStorageInfo(device.get(), 0x00010001, &info, &code), kMtpOk);
}

TEST_F(MtpSimTest, ResponseParameters) {
  openWithSession();
  struct Case {
    const char* name;
    SimFault fault;
    int result;
    std::uint32_t count;
  };
  const Case cases[] = {
      {"7 parameters give the first 5", {Kind::ResponseParams, 0, 0, false, {}, {1, 2, 3, 4, 5, 6, 7}}, kMtpOk, 5},
      {"1020 parameter bytes are read", {Kind::ResponseParamBytes, 0, 1020, false, {}, {}}, kMtpOk, 5},
      {"1024 parameter bytes fail", {Kind::ResponseParamBytes, 0, 1024, false, {}, {}}, kMtpResponseTooLong, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.injectFault(kOpGetNumObjects, c.fault);
    MtpCommand cmd;
    MtpResponse rsp;
    // NewCommand prepares a command for the operation, and ExecuteCommand runs the whole
    // transaction and fills rsp.
    device->NewCommand(device.get(), kOpGetNumObjects, &cmd);
    EXPECT_EQ(device->ExecuteCommand(device.get(), &cmd, &rsp), c.result);
    EXPECT_EQ(rsp.paramCount, c.count);
    // Only the seven-parameter case has a known value in the fifth slot.
    if (c.count == 5 && c.fault.params.size() == 7) {
      EXPECT_EQ(rsp.params[4], 5u);
    }
    // The next transaction is not disturbed by what was left over.
    std::uint32_t n = 99;
    std::uint16_t code = 0;
    EXPECT_EQ(device->GetNumObjects(device.get(), 0xFFFFFFFF, 0, 0, &n, &code), kMtpOk);
    // The simulator holds no objects, so the count is 0; n starts at 99 to show that it was
    // written.
    EXPECT_EQ(n, 0u);
  }
}

// With only two response parameters the call fails even though the response code is OK, and the
// handle keeps its starting value of 13.
TEST_F(MtpSimTest, SendObjectInfoNeedsThreeResponseParameters) {
  openWithSession();
  sim.injectFault(kOpSendObjectInfo, {Kind::ResponseParams, 0, 0, false, {}, {0x10001, 0}});
  MtpObjectInfo info;
  info.fileName = u"a";
  std::uint32_t s = 11, p = 12, h = 13;
  std::uint16_t code = 0;
  EXPECT_NE(device->SendObjectInfo(device.get(), 0, 0, info, &s, &p, &h, &code), kMtpOk);
  EXPECT_EQ(code, kMtpResponseOk);
  EXPECT_EQ(h, 13u);
}

TEST_F(MtpSimTest, ResponseWhereDataWasExpectedIsKeptForTheResponseRead) {
  openWithSession();
  // MtpDevice_Transport exposes the device's TransUsb so that single phases can be driven
  // directly.
  TransUsb& t = *MtpDevice_Transport(device.get());
  sim.injectFault(kOpGetDeviceInfo, {Kind::ResponseCode, 0x2002, 0, false, {}, {}});
  MtpCommand cmd;
  cmd.code = kOpGetDeviceInfo;
  // Transaction id 50 is chosen so the test can check that the response echoes it.
  cmd.transactionId = 50;
  ASSERT_EQ(TransUsb_SendCommand(t, cmd), kMtpOk);
  std::uint32_t size = 0;
  // A response container arrived where a data header was expected; ReadDataHeader reports
  // kMtpTypeMismatch but keeps the container, so ReadResponse returns it without another read.
  EXPECT_EQ(TransUsb_ReadDataHeader(t, &size), kMtpTypeMismatch);
  MtpResponse rsp;
  ASSERT_EQ(TransUsb_ReadResponse(t, &rsp), kMtpOk);
  EXPECT_EQ(rsp.code, 0x2002);
  EXPECT_EQ(rsp.transactionId, 50u);

  // A data container of a wrong type fails both reads with 4.
  sim.injectFault(kOpGetDeviceInfo, {Kind::WrongDataType, kContainerEvent, 0, false, {}, {}});
  MtpDeviceInfo di;
  std::uint16_t code = 0;
  EXPECT_EQ(device->GetDeviceInfo(device.get(), &di, &code), kMtpTypeMismatch);
}

TEST_F(MtpSimTest, UnsupportedOperationsAnswerNotSupported) {
  openWithSession();
  // Every one of these shares the MtpUnsupportedOp signature and returns kMtpNotSupported even
  // with a null argument.
  MtpUnsupportedOp ops[] = {device->GetThumb,         device->FormatStore,     device->GetPartialObject,
                            device->BeginGetObject,   device->GetObjectPropList, device->UpdateDeviceFirmware,
                            device->SendObjectPropList};
  std::size_t sent = sim.commands().size();
  for (MtpUnsupportedOp op : ops) {
    std::uint16_t code = 0;
    EXPECT_EQ(op(device.get(), nullptr, &code), kMtpNotSupported);
  }
  // None of the unsupported operations sent a command.
  EXPECT_EQ(sim.commands().size(), sent);
  std::uint32_t r = 0, w = 0;
  ASSERT_EQ(device->GetOptimalTransferSize(device.get(), &r, &w), kMtpOk);
  EXPECT_EQ(r, 262144u);
  EXPECT_EQ(w, 262144u);
}

// ---- transport: status, cancel, recovery, events --------------------------

TEST_F(MtpSimTest, DeviceStatusRanges) {
  // Only the device is opened; the status queries below are made without a session.
  ASSERT_EQ(device->Open(device.get(), kDevicePath, nullptr, nullptr), kMtpOk);
  TransUsb& t = *MtpDevice_Transport(device.get());
  struct Case {
    std::uint16_t code;
    std::uint32_t length;
    int result;
  };
  // Codes from 0x2000 to 0x2FFF and from 0xA000 to 0xAFFF are accepted, while the neighbours just
  // outside those ranges fail; lengths 4 and 36 pass, while 3 and 37 fail.
  const Case cases[] = {{0x2001, 4, kMtpOk},           {0x2019, 4, kMtpOk},          {0x2000, 4, kMtpOk},
                        {0x2FFF, 4, kMtpOk},           {0xA000, 4, kMtpOk},          {0xAFFF, 4, kMtpOk},
                        {0x1FFF, 4, kMtpBadDeviceStatus}, {0x3000, 4, kMtpBadDeviceStatus},
                        {0x9FFF, 4, kMtpBadDeviceStatus}, {0xB000, 4, kMtpBadDeviceStatus},
                        {0x2001, 3, kMtpBadDeviceStatus}, {0x2001, 36, kMtpOk},
                        {0x2001, 37, kMtpBadDeviceStatus}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.code << " length " << std::dec << c.length);
    // The simulator answers the next status query with this code and length.
    sim.setStatusOverride(c.code, c.length);
    DeviceStatus s;
    EXPECT_EQ(TransUsb_GetDeviceStatus(t, &s), c.result);
    if (c.result == kMtpOk) {
      EXPECT_EQ(s.code, c.code);
    }
  }
}

TEST_F(MtpSimTest, OpenFailsWithoutAllThreePipes) {
  // With 0 in its config's third field, the responder cannot be opened: the result is kMtpBadPipe
  // and the transport stays closed.
  sim::SimResponder noInterrupt(sim::SimConfig{512, 512, 0, false, true, {}});
  MtpPorts p{noInterrupt, sync, clock, 20};
  TransUsb t(p);
  EXPECT_EQ(TransUsb_OpenDevice(t, kDevicePath, nullptr, nullptr), kMtpBadPipe);
  EXPECT_FALSE(t.isOpen);
  TransUsb u(ports);
  // An empty path is rejected as kMtpInvalidArgument before anything is opened.
  EXPECT_EQ(TransUsb_OpenDevice(u, u"", nullptr, nullptr), kMtpInvalidArgument);
  ASSERT_EQ(TransUsb_OpenDevice(u, kDevicePath, nullptr, nullptr), kMtpOk);
  EXPECT_EQ(TransUsb_OpenDevice(u, kDevicePath, nullptr, nullptr), kMtpAccessDenied);
  EXPECT_EQ(TransUsb_CloseDevice(u), kMtpOk);
}

TEST_F(MtpSimTest, SlowDeviceIsWaitedForWhileBusyAndGivenUpWhenDead) {
  openWithSession();
  std::uint16_t code = 0;
  // Busy for five wait slices, then the answer comes.
  sim.injectFault(kOpGetStorageIds, {Kind::NoAnswer, 0, 5, false, {}, {}});
  std::vector<std::uint32_t> ids;
  EXPECT_EQ(device->GetStorageIDs(device.get(), &ids, &code), kMtpOk);
  EXPECT_EQ(ids.size(), 1u);
  // At least one status query is made for each busy slice, plus the query that found the device
  // ready.
  EXPECT_GE(sim.statusQueries(), 6);

  // A dead status ends the wait at the next slice with a time-out. Recovery
  // cancels the transaction; the device is idle again, so no reset is needed
  // and the session stays.
  int queriesBefore = sim.statusQueries();
  // The dead flag set to true makes the status query fail instead of reporting busy.
  sim.injectFault(kOpGetStorageIds, {Kind::NoAnswer, 0, 0, true, {}, {}});
  EXPECT_EQ(device->GetStorageIDs(device.get(), &ids, &code), kMtpTimeout);
  EXPECT_EQ(sim.statusQueries() - queriesBefore, 2);  // the slice's query, the one after the cancel
  auto requests = sim.classRequests();
  EXPECT_EQ(requests.back(), 0x67);
  // The Cancel request appears among the class requests, but Device Reset does not.
  EXPECT_NE(std::find(requests.begin(), requests.end(), 0x64), requests.end());  // Cancel sent
  EXPECT_EQ(std::find(requests.begin(), requests.end(), 0x66), requests.end());  // no Device Reset
  EXPECT_TRUE(sim.sessionOpen());
  EXPECT_EQ(device->GetStorageIDs(device.get(), &ids, &code), kMtpOk);
}

TEST_F(MtpSimTest, StalledPipeIsResetAndTheDeviceRecovers) {
  openWithSession();
  sim.injectFault(kOpGetStorageIds, {Kind::StallBulkIn, 0, 0, false, {}, {}});
  std::vector<std::uint32_t> ids;
  std::uint16_t code = 0;
  EXPECT_NE(device->GetStorageIDs(device.get(), &ids, &code), kMtpOk);
  // Exactly one pipe reset was made, and it was on the bulk-in endpoint.
  EXPECT_EQ(sim.pipeResets(), std::vector<std::uint8_t>{sim::kBulkInAddress});
  EXPECT_TRUE(sim.sessionOpen());  // recovered without a device reset
  EXPECT_EQ(device->GetStorageIDs(device.get(), &ids, &code), kMtpOk);
  EXPECT_EQ(ids.size(), 1u);
}

TEST_F(MtpSimTest, CancelTransferSendsTheTransactionIdAndPollsStatus) {
  openWithSession();
  TransUsb& t = *MtpDevice_Transport(device.get());
  // 100000 bytes are announced but only 4096 are written, so a transfer is still in progress when
  // it is cancelled.
  ASSERT_EQ(device->BeginSendObject(device.get(), 100000), kMtpOk);
  std::vector<std::uint8_t> part(4096, 1);
  ASSERT_EQ(device->WriteDataChunk(device.get(), part.data(), 4096), kMtpOk);
  EXPECT_EQ(device->CancelTransfer(device.get()), kMtpOk);
  // Cancel is the second-to-last class request, and one more request follows it.
  EXPECT_EQ(sim.classRequests()[sim.classRequests().size() - 2], 0x64);

  // A device that keeps saying busy is given 30 polls, 100 ms apart.
  sim.setStatusOverride(kMtpResponseDeviceBusy);
  // The result is dropped here; the count below expects exactly 30 sleeps of 100 ms from this
  // single cancel.
  clock.sleeps();
  // After 30 busy polls the cancel gives up with kMtpInvalidDatatype, and a non-busy error status
  // ends it with the same result.
  EXPECT_EQ(TransUsb_CancelTransfer(t), kMtpInvalidDatatype);
  std::size_t hundreds = 0;
  for (std::uint32_t ms : clock.sleeps()) hundreds += ms == 100;
  EXPECT_EQ(hundreds, 30u);
  sim.setStatusOverride(0x2002);
  EXPECT_EQ(TransUsb_CancelTransfer(t), kMtpInvalidDatatype);
}

TEST_F(MtpSimTest, EventsReachTheCallbackAndCloseEndsTheThread) {
  // The counters are atomic because the callback runs on the event thread while the test thread
  // reads them.
  struct Seen {
    std::atomic<int> count{0};
    std::atomic<std::uint32_t> lastCode{0};
    std::atomic<std::uint32_t> params{0};
  } seen;
  auto callback = [](void* ctx, const MtpEvent& e) {
    auto* s = static_cast<Seen*>(ctx);
    s->lastCode = e.code;
    s->params = e.paramCount;
    ++s->count;
  };
  // Passing a callback and its context to Open starts event delivery, which the later Close shuts
  // down.
  ASSERT_EQ(device->Open(device.get(), kDevicePath, callback, &seen), kMtpOk);
  MtpEvent e;
  e.code = 0x4002;
  e.paramCount = 3;
  e.params[0] = 5;
  sim.queueEvent(e);
  // Waits up to about two seconds, in 1 ms steps, for the event thread to deliver.
  for (int i = 0; i < 2000 && seen.count == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(seen.count, 1);
  EXPECT_EQ(seen.lastCode, 0x4002u);
  EXPECT_EQ(seen.params, 3u);
  ASSERT_EQ(device->Close(device.get()), kMtpOk);  // joins the event thread
}

TEST_F(MtpSimTest, UnpluggedDeviceFailsTheTransactionAsNotConnected) {
  openWithSession();
  sim.disconnect();
  std::vector<std::uint32_t> ids;
  std::uint16_t code = 0;
  EXPECT_EQ(device->GetStorageIDs(device.get(), &ids, &code), kMtpNotConnected);
  // Close still succeeds after the unplug, but reopening fails with the same result
  // MtpResultFromSysError gives for file-not-found.
  EXPECT_EQ(device->Close(device.get()), kMtpOk);
  EXPECT_EQ(device->Open(device.get(), kDevicePath, nullptr, nullptr), MtpResultFromSysError(platform::kErrFileNotFound));
}

TEST_F(MtpSimTest, DisconnectInTheMiddleOfACommand) {
  openWithSession();
  // The disconnect happens during this command, and the transaction fails as kMtpNotConnected.
  sim.injectFault(kOpGetDeviceInfo, {Kind::Disconnect, 0, 0, false, {}, {}});
  MtpDeviceInfo di;
  std::uint16_t code = 0;
  EXPECT_EQ(device->GetDeviceInfo(device.get(), &di, &code), kMtpNotConnected);
}

class MtpSplitHeaderTest : public MtpSimTest {
 protected:
  // This fixture's simulator sends the data header as a packet of its own, and uses 64 in the
  // first three config fields.
  MtpSplitHeaderTest() : MtpSimTest(sim::SimConfig{64, 64, 64, true, true, {}}) {}
};

TEST_F(MtpSplitHeaderTest, DataHeaderSentAsItsOwnPacket) {
  openWithSession();
  std::uint16_t code = 0;
  MtpDeviceInfo info;
  ASSERT_EQ(device->GetDeviceInfo(device.get(), &info, &code), kMtpOk);
  EXPECT_EQ(info.serialNumber, u"0123456789ABCDEF");
  // After the first data phase the transport has recorded that the header arrives split.
  EXPECT_EQ(MtpDevice_Transport(device.get())->headerSplit, HeaderSplit::Split);
  std::vector<std::uint32_t> ids;
  // A second data phase also succeeds once the split has been recorded.
  ASSERT_EQ(device->GetStorageIDs(device.get(), &ids, &code), kMtpOk);
  EXPECT_EQ(ids.size(), 1u);
}

}  // namespace
}  // namespace kelva::mtp

namespace kelva::mtp {
namespace {

// Data phases in of many sizes: the header packet, whole packets straight
// into the buffer, a sub-packet rest through the cache, and the device's
// zero-length packet after a whole number of packets.
TEST_F(MtpSimTest, DataPhasesInOfEverySizeArriveWhole) {
  openWithSession();
  // 12 + 4 + 4n bytes: n = 124 fills exactly one 512-byte packet, n = 252 two.
  const std::uint32_t counts[] = {0, 1, 124, 125, 252, 1000};
  std::uint32_t added = 0;
  for (std::uint32_t n : counts) {
    SCOPED_TRACE(n);
    // added carries over between iterations, so objects build up to each n, and their handles run
    // from 1 in the order they were added.
    for (; added < n; ++added) sim.addObject(0x00010001, u"o", {});
    std::vector<std::uint32_t> handles;
    std::uint16_t code = 0;
    ASSERT_EQ(device->GetObjectHandles(device.get(), 0xFFFFFFFF, 0, 0, &handles, &code), kMtpOk);
    ASSERT_EQ(handles.size(), n);
    for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(handles[i], i + 1);
    // Nothing of this transaction is left for the next one.
    std::uint32_t count = 0;
    // A correct count from the next transaction shows that no packet of the handle list was left
    // unread.
    ASSERT_EQ(device->GetNumObjects(device.get(), 0xFFFFFFFF, 0, 0, &count, &code), kMtpOk);
    EXPECT_EQ(count, n);
  }
}

}  // namespace
}  // namespace kelva::mtp
