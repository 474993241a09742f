// The catalogue of virtual units: named units written with the descriptor builder,
// broken descriptor sets, and units loaded from descriptor files (the 18-byte
// device descriptor followed by the whole configuration descriptor).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/usb/descriptor_builder.h"
#include "platform/usb/virtual_unit.h"

namespace platform::usb {

// Identifiers of the catalogue's own units (not a registered vendor id).
constexpr USHORT kCatalogueVendorId = 0x3A6E;

// The unit of the main job: UAC 2.0, high speed, 2 in / 2 out, asynchronous.
// Clock source 41 behind clock selector 40 (one input) clocks both directions.
//   render  IT 1 (USB streaming) -> FU 2 -> OT 3 (speaker)
//   capture IT 4 (line in)       -> FU 5 -> OT 6 (USB streaming)
// Interface 0 audio control (interrupt EP 0x83), interface 1 render (data EP 0x01
// OUT asynchronous, explicit feedback EP 0x81 IN, 4 bytes 16.16 every 1 ms),
// interface 2 capture (EP 0x82 IN asynchronous); alternates 1, 2, 3 of each carry
// 2 channels of 16, 24 (in 4-byte subslots) and 32 bits. PCM rates 44100 to 192000;
// vendor native mode 1 switches the clock to the DSD rates 88200, 176400, 352800
// (DSD64 to DSD256 carried as 32-bit words per channel).
UnitDescription builtInUnit();

// UAC 1.0, full speed, duplex: render EP 0x01 OUT asynchronous with synch
// endpoint 0x81 (3 bytes 10.14, bRefresh 5), alternates 16 and 24 bits; capture
// EP 0x82 IN asynchronous, 16 bits; both at the discrete rates 44100 and 48000
// with the endpoint sampling-frequency control. IT 1 -> FU 2 -> OT 3, IT 4 -> FU 5 -> OT 6.
UnitDescription uac1FullSpeedDuplex();
// The same with bInterval 4 on both data endpoints ("uac1-fs-interval4"): legal
// at full speed, and polled every frame all the same by the USB stack.
UnitDescription uac1FullSpeedLongInterval();

// UAC 2.0, high speed, duplex on one clock source 10 without a selector; render
// EP 0x01 OUT synchronous (no feedback), capture EP 0x82 IN asynchronous; clock
// subranges (44100, 44100, 0), (48000, 48000, 0), (88200, 96000, 7800).
UnitDescription uac2DuplexOneClock();

// UAC 2.0, high speed, implicit feedback: render EP 0x01 OUT asynchronous without a
// feedback endpoint; capture EP 0x81 IN with usage "implicit feedback data".
UnitDescription uac2ImplicitFeedback();

// UAC 2.0, high speed, one direction only: capture (IT 1 mic -> FU 2 -> OT 3 USB,
// EP 0x81 IN) or render (IT 1 USB -> FU 2 -> OT 3 headphones, EP 0x01 OUT with
// feedback EP 0x81).
UnitDescription uac2CaptureOnly();
UnitDescription uac2RenderOnly();

// Every good unit above, by name: "built-in", "uac1-fs-duplex", "uac2-duplex-one-clock",
// "uac2-implicit-feedback", "uac2-capture-only", "uac2-render-only".
std::vector<UnitDescription> catalogue();
// Also any of them followed by "+loopback": withLoopback at kDefaultLoopbackFrames.
std::optional<UnitDescription> findUnit(std::string_view name);

// The unit in loopback mode: its capture carries what it played, `delayFrames`
// sample frames later (StreamOptions::loopbackFrames), which a round trip
// through the driver less the delay shows as the driver's own latency. The name
// gains "+loopback".
constexpr ULONG kDefaultLoopbackFrames = 48;
UnitDescription withLoopback(UnitDescription unit, ULONG delayFrames = kDefaultLoopbackFrames);

// Broken descriptor sets, each the built-in unit with one fault; the name says which:
//   broken-zero-length          an interface descriptor with bLength 0
//   broken-short-endpoint       a data endpoint descriptor of bLength 4
//   broken-total-too-small      wTotalLength 20 bytes short of the descriptors
//   broken-total-too-large      wTotalLength 64 bytes beyond them
//   broken-header-past-interface the audio-control header's total reaches past its interface
//   broken-dangling-source      feature unit 2 takes its input from entity 99
//   broken-dangling-link        the render interface's terminal link names entity 77
//   broken-selector-self-loop   clock selector 40 names itself as its input
//   broken-runs-past-end        the last descriptor's bLength runs past the configuration
//   broken-no-header            no class-specific header after the audio-control interface
std::vector<UnitDescription> brokenUnits();

enum class SpeedHint { Auto, Full, High };

// Auto: high speed when bcdUSB is 2.00 or later and the configuration has an
// interface association, a UAC 2.0 interface or a packet size beyond full speed.
Speed inferSpeed(const Bytes& device, const Bytes& configuration);

// A unit from the bytes of a descriptor file: the first 18 bytes are the device
// descriptor, the rest the configuration descriptor (the bytes as they are: a
// broken set loads, and the driver has to refuse it). Further configurations are
// split off where the first one's wTotalLength ends on another configuration
// descriptor. Null (and `error` set) when the bytes cannot hold a device descriptor.
std::optional<UnitDescription> unitFromBytes(const Bytes& file, std::string name, SpeedHint speed = SpeedHint::Auto,
                                             std::string* error = nullptr);
std::optional<UnitDescription> loadUnitFile(const std::string& path, SpeedHint speed = SpeedHint::Auto,
                                            std::string* error = nullptr);

}  // namespace platform::usb
