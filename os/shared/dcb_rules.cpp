#include "dcb_rules.h"

namespace kep::os::detail {

DCB DefaultDcb() {
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = 9600;
  dcb.Flags = DCB_fBinary | (DTR_CONTROL_ENABLE << DCB_fDtrControlShift) |
              (RTS_CONTROL_ENABLE << DCB_fRtsControlShift);
  dcb.XonLim = 2048;
  dcb.XoffLim = 512;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  return dcb;
}

DWORD CheckDcb(const DCB& dcb) {
  const bool valid =
      dcb.BaudRate != 0 && dcb.ByteSize >= 5 && dcb.ByteSize <= 8 && dcb.Parity <= SPACEPARITY &&
      dcb.StopBits <= TWOSTOPBITS && DtrControlOf(dcb) <= DTR_CONTROL_HANDSHAKE &&
      !(dcb.ByteSize == 5 && dcb.StopBits == TWOSTOPBITS) &&
      !(dcb.ByteSize != 5 && dcb.StopBits == ONE5STOPBITS) &&
      !((dcb.Flags & (DCB_fOutX | DCB_fInX)) && dcb.XonChar == dcb.XoffChar);
  return valid ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

DWORD DtrControlOf(const DCB& dcb) {
  return (dcb.Flags & DCB_fDtrControlMask) >> DCB_fDtrControlShift;
}

DWORD RtsControlOf(const DCB& dcb) {
  return (dcb.Flags & DCB_fRtsControlMask) >> DCB_fRtsControlShift;
}

}  // namespace kep::os::detail
