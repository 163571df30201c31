#include "lynUDP_Classes.h"

#include "lynBase_Helpers.h"

namespace lyn {

// ---- TlynUDPSocket_Base --------------------------------------------------------------------

void TlynUDPSocket_Base::ReportException(const Exception& E) {
  if (!OnException) return;
  try {
    OnException(this, E);
  } catch (const Exception&) {
    // A failing error handler must not turn a write into a raise at the writer.
  }
}

void TlynUDPSocket_Base::LogData(const TlynBytes& aBuffer) {
  try {
    LogReceivedBytes(aBuffer);
  } catch (const Exception& E) {
    ReportException(E);
  }
}

void TlynUDPSocket_Base::WriteData(const std::string& aValue) {
  try {
    WriteText(aValue);
  } catch (const Exception& E) {
    ReportException(E);
  }
}

void TlynUDPSocket_Base::WriteData(const TlynBytes& aValue) {
  try {
    WriteBytes(aValue);
  } catch (const Exception& E) {
    ReportException(E);
  }
}

void TlynUDPSocket_Base::LogSentText(const std::string& aText) {
  TlynIdUDPLogFile* log = FLogFile;
  if (!log) return;
  log->EnterCS();
  try {
    log->Open();
    try {
      log->LogSendString(aText);
    } catch (...) {
      log->Close();
      throw;
    }
    log->Close();
  } catch (...) {
    log->LeaveCS();
    throw;
  }
  log->LeaveCS();
}

void TlynUDPSocket_Base::LogReceivedText(const std::string& aText) {
  TlynIdUDPLogFile* log = FLogFile;
  if (!log) return;
  log->EnterCS();
  try {
    log->Open();
    try {
      log->LogRecvString(aText);
    } catch (...) {
      log->Close();
      throw;
    }
    log->Close();
  } catch (...) {
    log->LeaveCS();
    throw;
  }
  log->LeaveCS();
}

void TlynUDPSocket_Base::LogReceivedBytes(const TlynBytes& aBytes) {
  if (!aBytes.empty() && FLogFile) LogReceivedText(BytesToRawString(aBytes));
}

void TlynUDPSocket_Base::WriteText(const std::string& aValue) {
  if (FLogFile) LogSentText(aValue);
}

void TlynUDPSocket_Base::WriteBytes(const TlynBytes& aValue) {
  if (FLogFile) LogSentText(BytesToRawString(aValue));
}

// ---- TlynUDPSocket -------------------------------------------------------------------------

void TlynUDPSocket::Assign(const TlynUDPSocket* aSource) {
  if (!aSource || aSource == this) return;
  FIP = aSource->IP();
  FLocalIP = aSource->LocalIP();
  FPort = aSource->Port();
  FLocalPort = aSource->LocalPort();
  FIPVersion = aSource->IPVersion();
  FGuid = aSource->Guid();
  FLogFile = aSource->FLogFile;
  OnException = aSource->OnException;
}

} // namespace lyn
