// Events and TPL on the emulated firmware: when notify functions run, event
// groups, protocol notify and CloseEvent.
#include <gtest/gtest.h>

#include <string>

#include "emu/firmware.h"
#include "emu/platform.h"
#include "emu/standard.h"

namespace {

constexpr EFI_GUID kGroup = {0x44444444, 0x4444, 0x4444, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr EFI_GUID kProtocol = {0x55555555, 0x5555, 0x5555, {5, 5, 5, 5, 5, 5, 5, 5}};

// What ran, in order, with the TPL each notify saw.
struct Trace {
  // One entry per notify: the probe's name, the TPL in decimal, then a space, so probe b run at
  // TPL_NOTIFY adds "b16 ".
  std::string log;
};

// The context handed to Record. It points into the fixture's trace without owning it, so both must
// outlive any event that can still fire.
struct Probe {
  Trace* trace;
  char name;
};

void EFIAPI Record(EFI_EVENT event, void* context) {
  Probe* p = static_cast<Probe*>(context);
  p->trace->log += p->name;
  // The TPL is read while the notify runs, so the log shows the level the firmware raised to for
  // it, not the signaller's level.
  p->trace->log += std::to_string(emu::Firmware::Current()->CurrentTpl());
  p->trace->log += ' ';
}

class Events : public ::testing::Test {
 protected:
  EFI_EVENT Make(EFI_TPL tpl, Probe* probe, const EFI_GUID* group = nullptr) {
    EFI_EVENT e = nullptr;
    EXPECT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, tpl, Record, probe, group, &e), standard::kSuccess);
    return e;
  }

  // Must stay declared before fw_ and bs_, whose initialisers read it.
  emu::Platform platform_;
  emu::Firmware& fw_ = platform_.firmware();
  EFI_BOOT_SERVICES* bs_ = fw_.BootServices();
  Trace trace_;
  Probe a_{&trace_, 'a'}, b_{&trace_, 'b'}, c_{&trace_, 'c'};
};

TEST_F(Events, CreateEventValidatesItsArguments) {
  EFI_EVENT e = nullptr;
  EXPECT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &a_, nullptr),
            standard::kInvalidParameter);
  EXPECT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, &a_, &e), standard::kInvalidParameter);
  EXPECT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, Record, &a_, &e),
            standard::kInvalidParameter);
  EXPECT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, Record, &a_, &e),
            standard::kInvalidParameter);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(fw_.OpenEventCount(), 0u);
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &a_, &e), standard::kSuccess);
  EXPECT_TRUE(fw_.EventIsOpen(e));
}

TEST_F(Events, NotifyAboveTheCurrentTplRunsBeforeSignalEventReturns) {
  EFI_EVENT e = Make(TPL_CALLBACK, &a_);
  ASSERT_EQ(bs_->SignalEvent(e), standard::kSuccess);
  EXPECT_EQ(trace_.log, "a8 ");
  EXPECT_EQ(fw_.CurrentTpl(), TPL_APPLICATION);
}

TEST_F(Events, NotifyAtOrBelowTheCurrentTplWaitsForRestoreTpl) {
  EFI_EVENT callback = Make(TPL_CALLBACK, &a_);
  EFI_EVENT notify = Make(TPL_NOTIFY, &b_);
  EFI_EVENT callback2 = Make(TPL_CALLBACK, &c_);
  // At 16 even the TPL_NOTIFY event has to wait, because a notify runs only when its TPL is
  // strictly above the current one.
  const EFI_TPL old = bs_->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(old, TPL_APPLICATION);
  bs_->SignalEvent(callback);
  bs_->SignalEvent(notify);
  bs_->SignalEvent(callback2);
  bs_->SignalEvent(callback);  // already queued: runs once
  EXPECT_EQ(trace_.log, "");
  // Lowering to 8 releases what lies above 8: b at 16 runs, while a and c at 8 stay queued.
  bs_->RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(trace_.log, "b16 ");
  EXPECT_EQ(fw_.CurrentTpl(), TPL_CALLBACK);
  bs_->RestoreTPL(old);
  // Queued at one TPL: in signalling order.
  EXPECT_EQ(trace_.log, "b16 a8 c8 ");
  EXPECT_EQ(fw_.CurrentTpl(), TPL_APPLICATION);
}

struct Chain {
  EFI_BOOT_SERVICES* bs;
  EFI_EVENT same;    // TPL_CALLBACK: waits until this notify returns
  EFI_EVENT higher;  // TPL_NOTIFY: runs at once
  Trace* trace;
};

void EFIAPI SignalOthers(EFI_EVENT, void* context) {
  Chain* c = static_cast<Chain*>(context);
  c->trace->log += "(";
  c->bs->SignalEvent(c->same);
  c->bs->SignalEvent(c->higher);
  c->trace->log += ")";
}

TEST_F(Events, SignalsFromInsideANotifyFollowTheTpl) {
  Chain chain{bs_, Make(TPL_CALLBACK, &a_), Make(TPL_NOTIFY, &b_), &trace_};
  EFI_EVENT outer = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SignalOthers, &chain, &outer),
            standard::kSuccess);
  bs_->SignalEvent(outer);
  EXPECT_EQ(trace_.log, "(b16 )a8 ");
}

TEST_F(Events, SignallingOneMemberSignalsTheWholeGroup) {
  EFI_EVENT first = Make(TPL_CALLBACK, &a_, &kGroup);
  Make(TPL_CALLBACK, &b_, &kGroup);
  EFI_EVENT closed = Make(TPL_CALLBACK, &c_, &kGroup);
  Make(TPL_CALLBACK, &c_, &kEventReadyToBootGuid);  // another group
  ASSERT_EQ(bs_->CloseEvent(closed), standard::kSuccess);
  bs_->SignalEvent(first);
  EXPECT_EQ(trace_.log, "a8 b8 ");

  trace_.log.clear();
  fw_.SignalGroup(kEventReadyToBootGuid);
  EXPECT_EQ(trace_.log, "c8 ");
}

TEST_F(Events, CloseEventTwiceAndUnknownEventsAreRefused) {
  EFI_EVENT e = Make(TPL_CALLBACK, &a_);
  int notAnEvent = 0;
  EXPECT_EQ(bs_->CloseEvent(e), standard::kSuccess);
  EXPECT_EQ(bs_->CloseEvent(e), standard::kInvalidParameter);
  EXPECT_EQ(bs_->CloseEvent(&notAnEvent), standard::kInvalidParameter);
  EXPECT_EQ(bs_->SignalEvent(e), standard::kInvalidParameter);
  EXPECT_EQ(fw_.CloseCalls(), (std::vector<EFI_EVENT>{e, e, &notAnEvent}));
  EXPECT_FALSE(fw_.EventIsOpen(e));
  EXPECT_EQ(trace_.log, "");
}

TEST_F(Events, ClosingAQueuedEventDropsItsNotify) {
  EFI_EVENT e = Make(TPL_CALLBACK, &a_);
  // At 8 the event's own TPL is not above the current one, so the signal only queues it.
  const EFI_TPL old = bs_->RaiseTPL(TPL_CALLBACK);
  bs_->SignalEvent(e);
  bs_->CloseEvent(e);
  // This is where the queued notify would have run.
  bs_->RestoreTPL(old);
  EXPECT_EQ(trace_.log, "");
}

TEST_F(Events, InstallingAProtocolSignalsItsNotifyEvents) {
  EFI_EVENT e = Make(TPL_CALLBACK, &a_);
  void* registration = nullptr;
  ASSERT_EQ(bs_->RegisterProtocolNotify(&kProtocol, e, &registration), standard::kSuccess);
  int other = 0, first = 0, second = 0;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(fw_.Install(&h, kEventReadyToBootGuid, &other), standard::kSuccess);  // not watched
  EXPECT_EQ(trace_.log, "");

  h = nullptr;
  ASSERT_EQ(bs_->InstallProtocolInterface(&h, &kProtocol, EFI_NATIVE_INTERFACE, &first), standard::kSuccess);
  EXPECT_EQ(trace_.log, "a8 ");
  h = nullptr;
  ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&h, &kProtocol, &second, nullptr), standard::kSuccess);
  EXPECT_EQ(trace_.log, "a8 a8 ");

  // The registration hands out each new installation once.
  void* found = nullptr;
  ASSERT_EQ(bs_->LocateProtocol(&kProtocol, registration, &found), standard::kSuccess);
  EXPECT_EQ(found, &first);
  ASSERT_EQ(bs_->LocateProtocol(&kProtocol, registration, &found), standard::kSuccess);
  EXPECT_EQ(found, &second);
  EXPECT_EQ(bs_->LocateProtocol(&kProtocol, registration, &found), standard::kNotFound);

  // Closing the event ends its registration.
  bs_->CloseEvent(e);
  h = nullptr;
  ASSERT_EQ(fw_.Install(&h, kProtocol, &other), standard::kSuccess);
  EXPECT_EQ(trace_.log, "a8 a8 ");
}

TEST_F(Events, ReadyToLockIsInstalledOnDemand) {
  EFI_EVENT e = Make(TPL_CALLBACK, &a_);
  void* registration = nullptr;
  ASSERT_EQ(bs_->RegisterProtocolNotify(&kDxeSmmReadyToLockProtocolGuid, e, &registration),
            standard::kSuccess);
  EXPECT_TRUE(fw_.HandlesWith(kDxeSmmReadyToLockProtocolGuid).empty());
  fw_.InstallReadyToLock();
  EXPECT_EQ(trace_.log, "a8 ");
  EXPECT_EQ(fw_.HandlesWith(kDxeSmmReadyToLockProtocolGuid).size(), 1u);
}

EFI_STATUS EFIAPI EntryReportingTpl(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  return st->BootServices == emu::Firmware::Current()->BootServices() ? emu::Firmware::Current()->CurrentTpl()
                                                                      : standard::kLoadError;
}

TEST_F(Events, StartImageRunsTheEntryAtApplicationTpl) {
  // StartImage passes the entry's return value through, which is how the TPL gets back here.
  EXPECT_EQ(fw_.StartImage(EntryReportingTpl, fw_.NewImageHandle()), TPL_APPLICATION);
  EXPECT_TRUE(fw_.HandlesWith(kAdapterInformationProtocolGuid).empty());
}

}  // namespace
