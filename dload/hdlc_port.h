#pragma once
// The interface of the HDLC port component (libPcomVeltraHDLCPort.so), loaded at run time.
// This is an ABI shared with a separately built library: the virtual functions, their order
// and their types must never change. Non-zero results are success. Time-outs are in ms.
// Only the job thread of the owning position calls an object.

class IHDLCPort {
  public:
    // Destroys the object; called once per object.
    virtual void Release() = 0;
    // Closes the serial port; callers ignore the result.
    virtual int ClosePort() = 0;
    // Frames one command packet and sends it; flag 1 also sends an opening 0x7E, flag 0 not.
    virtual int WritePacket(const unsigned char* data, unsigned length, unsigned timeoutMs,
                            int flag) = 0;
    // Sends the bytes unchanged.
    virtual int WriteRaw(const unsigned char* data, unsigned length, unsigned timeoutMs) = 0;
    // The next whole frame with a good CRC, unescaped, without CRC and flags.
    virtual int ReadPacket(unsigned char* buffer, unsigned size, unsigned* received,
                           unsigned timeoutMs) = 0;
    // The bytes that arrive within the time-out, as on the wire, at most size of them.
    virtual int ReadRaw(unsigned char* buffer, unsigned size, unsigned* received,
                        unsigned timeoutMs) = 0;
    // Announces the leading bytes of the reply the next exchange expects, until the next
    // announcement or opening: a frame that does not start with them is a late answer to an
    // earlier packet and is dropped, the read going on until its time-out. Error replies
    // (0x03, 0x13-0x15, 0x18, 0x42) still always reach the caller.
    virtual int SetExpectedReply(const unsigned char* pattern, unsigned length, int flag) = 0;
    // The errno of the last failure, 0 after a success.
    virtual int GetLastErrorCode() = 0;
    // Opens the tty of COM comNumber (closing it first when open). Only the lowest byte of
    // the result counts.
    virtual int OpenPort(unsigned short comNumber, int reserved1, int reserved2) = 0;

  protected:
    // Objects are destroyed through Release only; no virtual destructor in the table.
    ~IHDLCPort() = default;
};

// The component's one export: an object for "IHDLCPort", null for any other name.
using CreateObjectFn = IHDLCPort* (*)(const char* interfaceName, int reserved);

namespace hdlcport {
inline constexpr const char* kLibraryName = "libPcomVeltraHDLCPort.so";
inline constexpr const char* kCreateObjectSymbol = "CreateObject";
inline constexpr const char* kInterfaceName = "IHDLCPort";
}  // namespace hdlcport
