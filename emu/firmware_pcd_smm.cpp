// Emulated firmware: the PCD protocol (Get64, Set64), the SMM Communication
// stand-in and DXE SMM Ready-To-Lock, with their test controls.
#include "emu/firmware_impl.h"

namespace emu {

using detail::Fw;
using detail::Unprovided;
using detail::UnprovidedAs;
using Impl = Firmware::Impl;

namespace {

// --- PCD protocol -------------------------------------------------------------

uint64_t EFIAPI PcdGet64(UINTN token) {
  Impl& f = Fw();
  const size_t call = f.BeginCall(Service::PcdGet64, {token});
  EFI_STATUS ignored;
  f.Inject(Service::PcdGet64, &ignored);  // counted; it cannot fail
  auto it = f.pcdValues.find(token);
  const uint64_t value = it == f.pcdValues.end() ? 0 : it->second;
  f.EndCall(call, standard::kSuccess, value);
  return value;
}

EFI_STATUS EFIAPI PcdSet64(UINTN token, uint64_t value) {
  Impl& f = Fw();
  const size_t call = f.BeginCall(Service::PcdSet64, {token, value});
  EFI_STATUS status;
  if (f.Inject(Service::PcdSet64, &status)) return f.EndCall(call, status);
  f.pcdValues[token] = value;
  f.pcdSets[token]++;
  return f.EndCall(call, standard::kSuccess);
}

void FillPcd(PCD_PROTOCOL& p) {
  p.SetSku = Unprovided("PCD SetSku");
  p.Get8 = UnprovidedAs<decltype(p.Get8)>("PCD Get8");
  p.Get16 = UnprovidedAs<decltype(p.Get16)>("PCD Get16");
  p.Get32 = UnprovidedAs<decltype(p.Get32)>("PCD Get32");
  p.Get64 = PcdGet64;
  p.GetPtr = Unprovided("PCD GetPtr");
  p.GetBool = Unprovided("PCD GetBool");
  p.GetSize = Unprovided("PCD GetSize");
  p.Get8Ex = Unprovided("PCD Get8Ex");
  p.Get16Ex = Unprovided("PCD Get16Ex");
  p.Get32Ex = Unprovided("PCD Get32Ex");
  p.Get64Ex = Unprovided("PCD Get64Ex");
  p.GetPtrEx = Unprovided("PCD GetPtrEx");
  p.GetBoolEx = Unprovided("PCD GetBoolEx");
  p.GetSizeEx = Unprovided("PCD GetSizeEx");
  p.Set8 = Unprovided("PCD Set8");
  p.Set16 = Unprovided("PCD Set16");
  p.Set32 = Unprovided("PCD Set32");
  p.Set64 = PcdSet64;
  p.SetPtr = Unprovided("PCD SetPtr");
  p.SetBool = Unprovided("PCD SetBool");
  p.Set8Ex = Unprovided("PCD Set8Ex");
  p.Set16Ex = Unprovided("PCD Set16Ex");
  p.Set32Ex = Unprovided("PCD Set32Ex");
  p.Set64Ex = Unprovided("PCD Set64Ex");
  p.SetPtrEx = Unprovided("PCD SetPtrEx");
  p.SetBoolEx = Unprovided("PCD SetBoolEx");
  p.CallbackOnSet = Unprovided("PCD CallbackOnSet");
  p.CancelCallback = Unprovided("PCD CancelCallback");
  p.GetNextToken = Unprovided("PCD GetNextToken");
  p.GetNextTokenSpace = Unprovided("PCD GetNextTokenSpace");
}

// --- SMM Communication stand-in -------------------------------------------------

EFI_STATUS EFIAPI SmmCommunicate(const EFI_SMM_COMMUNICATION_PROTOCOL* self, void* commBuffer,
                                 UINTN* commSize) {
  Impl& f = Fw();
  // Without a size the message is its header and MessageLength bytes.
  uint64_t size = 0;
  if (commBuffer != nullptr && commSize != nullptr) {
    size = *commSize;
  } else if (commBuffer != nullptr) {
    EFI_SMM_COMMUNICATE_HEADER header;
    std::memcpy(&header, commBuffer, sizeof(header));
    size = sizeof(header) + header.MessageLength;
  }
  const size_t call = f.BeginCall(Service::SmmCommunicate, {detail::Arg(commBuffer), size});
  EFI_STATUS status;
  if (f.Inject(Service::SmmCommunicate, &status)) return f.EndCall(call, status);
  if (commBuffer == nullptr) return f.EndCall(call, standard::kInvalidParameter);
  const uint8_t* bytes = static_cast<const uint8_t*>(commBuffer);
  f.smmMessages.push_back(SmmMessage{std::vector<uint8_t>(bytes, bytes + size), size, commBuffer});
  return f.EndCall(call, f.smmStatus);
}

}  // namespace

// The protocol records belong to this firmware: a driver copy that kept one
// from an earlier firmware reaches freed memory, not this firmware.
void detail::InstallPcdProtocol(Firmware& firmware) {
  Impl& f = Fw();
  FillPcd(f.pcd);
  f.smm.Communicate = SmmCommunicate;
  EFI_HANDLE h = nullptr;
  firmware.Install(&h, standard::kPcdProtocolGuid<EFI_GUID>, &f.pcd);
  f.pcdHandle = h;
}

// --- Controls -----------------------------------------------------------------

void Firmware::SetPcd64(uint64_t token, uint64_t value) { impl_->pcdValues[token] = value; }

uint64_t Firmware::Pcd64(uint64_t token) const {
  auto it = impl_->pcdValues.find(token);
  return it == impl_->pcdValues.end() ? 0 : it->second;
}

void Firmware::RemovePcdProtocol() {
  if (impl_->pcdHandle == nullptr) return;
  Uninstall(impl_->pcdHandle, standard::kPcdProtocolGuid<EFI_GUID>, &impl_->pcd);
  impl_->pcdHandle = nullptr;
}

uint64_t Firmware::PcdSetCount(uint64_t token) const {
  auto it = impl_->pcdSets.find(token);
  return it == impl_->pcdSets.end() ? 0 : it->second;
}

void Firmware::InstallSmmCommunication(EFI_STATUS communicateStatus) {
  impl_->smmStatus = communicateStatus;
  if (impl_->smmInstalled) return;
  EFI_HANDLE h = nullptr;
  Install(&h, standard::kSmmCommunicationProtocolGuid<EFI_GUID>, &impl_->smm);
  impl_->smmInstalled = true;
}

const std::vector<SmmMessage>& Firmware::SmmMessages() const { return impl_->smmMessages; }

void Firmware::InstallReadyToLock() {
  EFI_HANDLE h = nullptr;
  Install(&h, standard::kDxeSmmReadyToLockProtocolGuid<EFI_GUID>, &impl_->readyToLock);
}

}  // namespace emu
