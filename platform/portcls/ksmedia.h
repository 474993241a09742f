// Kernel Streaming for audio: audio data ranges and formats, the audio format
// and specifier GUIDs, node types (the USB terminal types among them), the audio
// and jack property sets, and audio signal-processing modes.
//
// GUID values are the published ones of these public identifiers as we know
// them; nothing on the machine relies on more than their being distinct.
#pragma once

#include <cstddef>

#include "platform/com/com.h"
#include "platform/km/types.h"
#include "platform/portcls/ks.h"
#include "platform/portcls/mmreg.h"
// KSCATEGORY_AUDIO, _RENDER and _CAPTURE, shared with SetupAPI enumeration.
#include "platform/win32/ksmedia.h"
// VT_I4 and VT_BOOL, the property type ids of basic-support replies, have their
// one definition with the property values of the Core Audio header.
#include "platform/win32/mmdeviceapi.h"

// ---- Audio data ranges and formats ------------------------------------------------

struct KSDATARANGE_AUDIO {
    // IMiniport::DataRangeIntersection passes ranges as PKSDATARANGE. Because the header is the
    // first member, a pointer to it is also a pointer to the whole record and can be cast back
    // once the range is known to be an audio one.
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
};
using PKSDATARANGE_AUDIO = KSDATARANGE_AUDIO*;
// The header takes 64 bytes and four ULONGs stand before the last field, so that field lies at 64
// + 4 * 4 = 80.
static_assert(offsetof(KSDATARANGE_AUDIO, MaximumChannels) == 64 &&
              offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency) == 80);
// The last four bytes are padding, so a size taken with sizeof is 88 even though the last field
// ends at 84.
static_assert(sizeof(KSDATARANGE_AUDIO) == 88, "84 bytes of fields, rounded to the range's 8-byte alignment");

// Format-specific bytes counted by cbSize begin straight after the packed WAVEFORMATEX, at 64 + 18
// = 82. The sizeof of this struct may be rounded up past that, so find those bytes from the
// member's offset and not from the end of the struct.
struct KSDATAFORMAT_WAVEFORMATEX {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
};
using PKSDATAFORMAT_WAVEFORMATEX = KSDATAFORMAT_WAVEFORMATEX*;
// WAVEFORMATEX is packed to alignment 1, so no gap can open between it and the 64-byte header.
static_assert(offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) == 64);

// This shares its first 82 bytes with KSDATAFORMAT_WAVEFORMATEX. A reader can start with the
// shorter view and move to this one only when wFormatTag is WAVE_FORMAT_EXTENSIBLE and cbSize is
// at least WAVEFORMATEXTENSIBLE_EXTRA_SIZE (22); with less, the fields from Samples on are not
// there to read.
struct KSDATAFORMAT_WAVEFORMATEXTENSIBLE {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
};
using PKSDATAFORMAT_WAVEFORMATEXTENSIBLE = KSDATAFORMAT_WAVEFORMATEXTENSIBLE*;
// 64 bytes of header and 40 of wave format make 104, already a multiple of 8, so there is no tail
// padding.
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104);
// The field offsets of an intersection result as the miniport fills it.
static_assert(offsetof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE, WaveFormatExt.Format.wFormatTag) == 64 &&
              offsetof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE, WaveFormatExt.Format.nSamplesPerSec) == 68 &&
              offsetof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE, WaveFormatExt.Format.nBlockAlign) == 76 &&
              offsetof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE, WaveFormatExt.Format.cbSize) == 80 &&
              offsetof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE, WaveFormatExt.Samples) == 82 &&
              offsetof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE, WaveFormatExt.dwChannelMask) == 84 &&
              offsetof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE, WaveFormatExt.SubFormat) == 88);

// A DirectSound buffer description: the specifier KSDATAFORMAT_SPECIFIER_DSOUND
// puts one after the KSDATAFORMAT header, its WAVEFORMATEX after two ULONGs.
struct KSDSOUND_BUFFERDESC {
    ULONG Flags;
    ULONG Control;
    WAVEFORMATEX WaveFormatEx;
};
using PKSDSOUND_BUFFERDESC = KSDSOUND_BUFFERDESC*;
static_assert(offsetof(KSDSOUND_BUFFERDESC, WaveFormatEx) == 8);

// The wave format sits 8 bytes further on here than in the two structs above. Check the header's
// specifier before choosing a struct, since reading this one as KSDATAFORMAT_WAVEFORMATEX would
// take Flags and Control for the start of the wave format.
struct KSDATAFORMAT_DSOUND {
    KSDATAFORMAT DataFormat;
    KSDSOUND_BUFFERDESC BufferDesc;
};
using PKSDATAFORMAT_DSOUND = KSDATAFORMAT_DSOUND*;
// 64 bytes of header plus two 4-byte ULONGs give 72.
static_assert(offsetof(KSDATAFORMAT_DSOUND, BufferDesc.WaveFormatEx) == 72);

// ---- Format, subformat and specifier GUIDs ---------------------------------------

namespace platform {
// The subformat GUID of a wave format tag: {tag}-0000-0010-8000-00AA00389B71.
constexpr GUID waveFormatTagGuid(USHORT tag) {
    // The 16-bit tag is widened into the 32-bit first field and the rest stays fixed.
    // WAVE_FORMAT_IEEE_FLOAT (3) gives 00000003-0000-0010-8000-00AA00389B71.
    return {tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}
}  // namespace platform

// The tail is the one waveFormatTagGuid produces, but the first field is wider than 16 bits, so
// the function cannot build this value from a USHORT tag and it is spelled out.
inline constexpr GUID KSDATAFORMAT_TYPE_AUDIO = platform::guidFromText("73647561-0000-0010-8000-00AA00389B71");
// In a WAVEFORMATEXTENSIBLE the tag is only WAVE_FORMAT_EXTENSIBLE, and SubFormat holds one of
// these GUIDs to tell the real encoding.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = platform::waveFormatTagGuid(WAVE_FORMAT_PCM);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = platform::waveFormatTagGuid(WAVE_FORMAT_IEEE_FLOAT);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ALAW = platform::waveFormatTagGuid(WAVE_FORMAT_ALAW);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MULAW = platform::waveFormatTagGuid(WAVE_FORMAT_MULAW);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ANALOG = platform::guidFromText("6DBA3190-67BD-11CF-A0F7-0020AFD156E4");
// This specifier covers both the plain and the extensible wave format; wFormatTag tells them
// apart.
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = platform::guidFromText("05589F81-C356-11CE-BF01-00AA0055595A");
inline constexpr GUID KSDATAFORMAT_SPECIFIER_DSOUND = platform::guidFromText("518590A2-A184-11D0-8522-00C04FD9BAF3");

// ---- Node types ---------------------------------------------------------------------

// Standard node pins: a node is entered at pin 1 and left at pin 0.
constexpr ULONG KSNODEPIN_STANDARD_IN = 1;
// Data leaves one node at pin 0 and enters the next at pin 1, so a PCCONNECTION_DESCRIPTOR between
// two nodes has FromNodePin 0 and ToNodePin 1. On a side whose node is PCFILTER_NODE the pin field
// is a filter pin number, and these constants do not apply.
constexpr ULONG KSNODEPIN_STANDARD_OUT = 0;

// PCNODE_DESCRIPTOR::Type stores a pointer to such a GUID. An inline constexpr variable lives for
// the whole program, so static descriptor tables can point at it. Compare node types by value, not
// by address.
inline constexpr GUID KSNODETYPE_DAC = platform::guidFromText("507AE360-C554-11D0-8A2B-00A0C9255AC1");
inline constexpr GUID KSNODETYPE_ADC = platform::guidFromText("4D837FE0-C555-11D0-8A2B-00A0C9255AC1");
inline constexpr GUID KSNODETYPE_SRC = platform::guidFromText("9DB7B9E0-C555-11D0-8A2B-00A0C9255AC1");
inline constexpr GUID KSNODETYPE_SUPERMIX = platform::guidFromText("E573ADC0-C555-11D0-8A2B-00A0C9255AC1");
inline constexpr GUID KSNODETYPE_MUX = platform::guidFromText("2CEAF780-C556-11D0-8A2B-00A0C9255AC1");
inline constexpr GUID KSNODETYPE_SUM = platform::guidFromText("DA441A60-C556-11D0-8A2B-00A0C9255AC1");
inline constexpr GUID KSNODETYPE_MUTE = platform::guidFromText("02B223C0-C557-11D0-8A2B-00A0C9255AC1");
inline constexpr GUID KSNODETYPE_VOLUME = platform::guidFromText("3A5ACC00-C557-11D0-8A2B-00A0C9255AC1");
inline constexpr GUID KSNODETYPE_TONE = platform::guidFromText("7607E580-C557-11D0-8A2B-00A0C9255AC1");
inline constexpr GUID KSNODETYPE_EQUALIZER = platform::guidFromText("9D41B4A0-C557-11D0-8A2B-00A0C9255AC1");
inline constexpr GUID KSNODETYPE_AGC = platform::guidFromText("E88C9BA0-C557-11D0-8A2B-00A0C9255AC1");
inline constexpr GUID KSNODETYPE_DELAY = platform::guidFromText("144981E0-C558-11D0-8A2B-00A0C9255AC1");
inline constexpr GUID KSNODETYPE_LOUDNESS = platform::guidFromText("41887440-C558-11D0-8A2B-00A0C9255AC1");
inline constexpr GUID KSNODETYPE_DEV_SPECIFIC = platform::guidFromText("941C7AC0-C559-11D0-8A2B-00A0C9255AC1");

namespace platform {
// The node type of a USB audio terminal type: {DFF219E0 + type}-F70F-11D0-B917-00A0C9223196.
constexpr GUID usbTerminalNodeType(USHORT terminalType) {
    // The type must be added, not ORed, because its bits overlap those of the base. 0x0201 gives
    // DFF21BE1 and 0x0301 gives DFF21CE1, while OR would turn both into DFF21BE1. Even 0xFFFF
    // added to the base stays within 32 bits.
    return {0xDFF219E0u + terminalType, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
}
}  // namespace platform

// Pasting joins the prefix and the name before the result is read as an identifier, so a name may
// begin with a digit, as the 1394 entries do. The macro leaves out the semicolon, which each use
// supplies.
#define UA_KSNODETYPE_TERMINAL(name, type) inline constexpr GUID KSNODETYPE_##name = platform::usbTerminalNodeType(type)
// Input terminal types.
UA_KSNODETYPE_TERMINAL(MICROPHONE, 0x0201);
UA_KSNODETYPE_TERMINAL(DESKTOP_MICROPHONE, 0x0202);
UA_KSNODETYPE_TERMINAL(PERSONAL_MICROPHONE, 0x0203);
UA_KSNODETYPE_TERMINAL(OMNI_DIRECTIONAL_MICROPHONE, 0x0204);
UA_KSNODETYPE_TERMINAL(MICROPHONE_ARRAY, 0x0205);
UA_KSNODETYPE_TERMINAL(PROCESSING_MICROPHONE_ARRAY, 0x0206);
// Output terminal types.
UA_KSNODETYPE_TERMINAL(SPEAKER, 0x0301);
UA_KSNODETYPE_TERMINAL(HEADPHONES, 0x0302);
UA_KSNODETYPE_TERMINAL(HEAD_MOUNTED_DISPLAY_AUDIO, 0x0303);
UA_KSNODETYPE_TERMINAL(DESKTOP_SPEAKER, 0x0304);
UA_KSNODETYPE_TERMINAL(ROOM_SPEAKER, 0x0305);
UA_KSNODETYPE_TERMINAL(COMMUNICATION_SPEAKER, 0x0306);
UA_KSNODETYPE_TERMINAL(LOW_FREQUENCY_EFFECTS_SPEAKER, 0x0307);
// Bi-directional terminal types.
UA_KSNODETYPE_TERMINAL(HANDSET, 0x0401);
// 0x0402 gives DFF21DE2 as the first field.
UA_KSNODETYPE_TERMINAL(HEADSET, 0x0402);
UA_KSNODETYPE_TERMINAL(SPEAKERPHONE_NO_ECHO_REDUCTION, 0x0403);
UA_KSNODETYPE_TERMINAL(ECHO_SUPPRESSING_SPEAKERPHONE, 0x0404);
UA_KSNODETYPE_TERMINAL(ECHO_CANCELING_SPEAKERPHONE, 0x0405);
// Telephony terminal types.
UA_KSNODETYPE_TERMINAL(PHONE_LINE, 0x0501);
UA_KSNODETYPE_TERMINAL(TELEPHONE, 0x0502);
UA_KSNODETYPE_TERMINAL(DOWN_LINE_PHONE, 0x0503);
// External terminal types.
UA_KSNODETYPE_TERMINAL(ANALOG_CONNECTOR, 0x0601);
UA_KSNODETYPE_TERMINAL(DIGITAL_AUDIO_INTERFACE, 0x0602);
UA_KSNODETYPE_TERMINAL(LINE_CONNECTOR, 0x0603);
UA_KSNODETYPE_TERMINAL(LEGACY_AUDIO_CONNECTOR, 0x0604);
UA_KSNODETYPE_TERMINAL(SPDIF_INTERFACE, 0x0605);
UA_KSNODETYPE_TERMINAL(1394_DA_STREAM, 0x0606);
UA_KSNODETYPE_TERMINAL(1394_DV_STREAM_SOUNDTRACK, 0x0607);
// Embedded function terminal types.
UA_KSNODETYPE_TERMINAL(LEVEL_CALIBRATION_NOISE_SOURCE, 0x0701);
UA_KSNODETYPE_TERMINAL(EQUALIZATION_NOISE, 0x0702);
UA_KSNODETYPE_TERMINAL(CD_PLAYER, 0x0703);
UA_KSNODETYPE_TERMINAL(DAT_IO_DIGITAL_AUDIO_TAPE, 0x0704);
UA_KSNODETYPE_TERMINAL(DCC_IO_DIGITAL_COMPACT_CASSETTE, 0x0705);
UA_KSNODETYPE_TERMINAL(MINIDISK, 0x0706);
UA_KSNODETYPE_TERMINAL(ANALOG_TAPE, 0x0707);
UA_KSNODETYPE_TERMINAL(PHONOGRAPH, 0x0708);
UA_KSNODETYPE_TERMINAL(VCR_AUDIO, 0x0709);
UA_KSNODETYPE_TERMINAL(VIDEO_DISC_AUDIO, 0x070A);
UA_KSNODETYPE_TERMINAL(DVD_AUDIO, 0x070B);
UA_KSNODETYPE_TERMINAL(TV_TUNER_AUDIO, 0x070C);
UA_KSNODETYPE_TERMINAL(SATELLITE_RECEIVER_AUDIO, 0x070D);
UA_KSNODETYPE_TERMINAL(CABLE_TUNER_AUDIO, 0x070E);
UA_KSNODETYPE_TERMINAL(DSS_AUDIO, 0x070F);
// The type numbers are hexadecimal, so 0x0710 directly follows 0x070F; the first fields are
// DFF220F0 and DFF220EF.
UA_KSNODETYPE_TERMINAL(RADIO_RECEIVER, 0x0710);
UA_KSNODETYPE_TERMINAL(RADIO_TRANSMITTER, 0x0711);
UA_KSNODETYPE_TERMINAL(MULTITRACK_RECORDER, 0x0712);
UA_KSNODETYPE_TERMINAL(SYNTHESIZER, 0x0713);
#undef UA_KSNODETYPE_TERMINAL

// ---- Audio property set -----------------------------------------------------------

inline constexpr GUID KSPROPSETID_Audio = platform::guidFromText("45FFAAA0-6E1B-11D0-BCF2-444553540000");

// An id has meaning only together with its set: 1 is the latency here but the jack description in
// KSPROPSETID_Jack. Match PCPROPERTY_ITEM's Set as well as its Id. The ULONG base gives the enum
// the same width as that Id field.
enum KSPROPERTY_AUDIO : ULONG {
    KSPROPERTY_AUDIO_LATENCY = 1,
    KSPROPERTY_AUDIO_COPY_PROTECTION = 2,
    KSPROPERTY_AUDIO_CHANNEL_CONFIG = 3,
    // The level is a signed value in steps of 1/65536 dB, so -6 dB is -6 * 65536 = -393216.
    KSPROPERTY_AUDIO_VOLUMELEVEL = 4,
    KSPROPERTY_AUDIO_POSITION = 5,
    KSPROPERTY_AUDIO_DYNAMIC_RANGE = 6,
    KSPROPERTY_AUDIO_QUALITY = 7,
    KSPROPERTY_AUDIO_SAMPLING_RATE = 8,
    KSPROPERTY_AUDIO_DYNAMIC_SAMPLING_RATE = 9,
    KSPROPERTY_AUDIO_MIX_LEVEL_TABLE = 10,
    KSPROPERTY_AUDIO_MIX_LEVEL_CAPS = 11,
    KSPROPERTY_AUDIO_MUX_SOURCE = 12,
    KSPROPERTY_AUDIO_MUTE = 13,
    KSPROPERTY_AUDIO_BASS = 14,
    KSPROPERTY_AUDIO_MID = 15,
    KSPROPERTY_AUDIO_TREBLE = 16,
    KSPROPERTY_AUDIO_BASS_BOOST = 17,
    KSPROPERTY_AUDIO_EQ_LEVEL = 18,
    KSPROPERTY_AUDIO_NUM_EQ_BANDS = 19,
    KSPROPERTY_AUDIO_EQ_BANDS = 20,
    KSPROPERTY_AUDIO_AGC = 21,
    KSPROPERTY_AUDIO_DELAY = 22,
    KSPROPERTY_AUDIO_LOUDNESS = 23,
    KSPROPERTY_AUDIO_WIDE_MODE = 24,
    KSPROPERTY_AUDIO_WIDENESS = 25,
    KSPROPERTY_AUDIO_REVERB_LEVEL = 26,
    KSPROPERTY_AUDIO_CHORUS_LEVEL = 27,
    KSPROPERTY_AUDIO_DEV_SPECIFIC = 28,
    KSPROPERTY_AUDIO_DEMUX_DEST = 29,
    KSPROPERTY_AUDIO_STEREO_ENHANCE = 30,
    KSPROPERTY_AUDIO_MANUFACTURE_GUID = 31,
    KSPROPERTY_AUDIO_PRODUCT_GUID = 32,
    KSPROPERTY_AUDIO_CPU_RESOURCES = 33,
    KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY = 34,
    KSPROPERTY_AUDIO_SURROUND_ENCODE = 35,
    KSPROPERTY_AUDIO_3D_INTERFACE = 36,
    KSPROPERTY_AUDIO_PEAKMETER = 37,
    KSPROPERTY_AUDIO_ALGORITHM_INSTANCE = 38,
    KSPROPERTY_AUDIO_FILTER_STATE = 39,
    KSPROPERTY_AUDIO_PREFERRED_STATUS = 40,
};

// KSPROPERTY_AUDIO_POSITION of a pin: bytes of the stream played (or
// recorded) and bytes the client has handed over, since the pin last left STOP.
struct KSAUDIO_POSITION {
    ULONGLONG PlayOffset;
    ULONGLONG WriteOffset;
};
using PKSAUDIO_POSITION = KSAUDIO_POSITION*;
static_assert(sizeof(KSAUDIO_POSITION) == 16);

// Speaker configurations (channel masks).
constexpr DWORD KSAUDIO_SPEAKER_MONO = SPEAKER_FRONT_CENTER;
// 0x1 | 0x2 = 0x3, one bit for each channel. Mono uses the front centre bit, 0x4, so it is not a
// subset of the stereo mask.
constexpr DWORD KSAUDIO_SPEAKER_STEREO = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;

// ---- Jack descriptions ---------------------------------------------------------------

inline constexpr GUID KSPROPSETID_Jack = platform::guidFromText("4509F757-2D46-4637-8E62-CE7DB944F57B");

// These numbers repeat the low ids of KSPROPERTY_AUDIO, and only the property set GUID keeps the
// two apart.
enum KSPROPERTY_JACK : ULONG {
    KSPROPERTY_JACK_DESCRIPTION = 1,
    KSPROPERTY_JACK_DESCRIPTION2 = 2,
    KSPROPERTY_JACK_SINK_INFO = 3,
    KSPROPERTY_JACK_CONTAINERID = 4,
};

// The values count up from 0, so eConnTypeCombination is 11. They travel as plain numbers in
// KSJACK_DESCRIPTION, and a member inserted in the middle would change the meaning of all that
// follow it.
enum EPcxConnectionType : INT {
    eConnTypeUnknown = 0,
    eConnType3Point5mm,
    eConnTypeQuarter,
    eConnTypeAtapiInternal,
    eConnTypeRCA,
    eConnTypeOptical,
    eConnTypeOtherDigital,
    eConnTypeOtherAnalog,
    eConnTypeMultichannelAnalogDIN,
    eConnTypeXlrProfessional,
    eConnTypeRJ11Modem,
    eConnTypeCombination,
};

// Counting starts at 1, so a zero-filled KSJACK_DESCRIPTION names no location here. eGeoLocHDMI
// comes out as 11 and eGeoLocReserved6 as 15, whatever the digit in its name suggests.
enum EPcxGeoLocation : INT {
    eGeoLocRear = 1,
    eGeoLocFront,
    eGeoLocLeft,
    eGeoLocRight,
    eGeoLocTop,
    eGeoLocBottom,
    eGeoLocRearPanel,
    eGeoLocRiser,
    eGeoLocInsideMobileLid,
    eGeoLocDrivebay,
    eGeoLocHDMI,
    eGeoLocOutsideMobileLid,
    eGeoLocATAPI,
    eGeoLocNotApplicable,
    eGeoLocReserved6,
};

enum EPcxGenLocation : INT { eGenLocPrimaryBox = 0, eGenLocInternal, eGenLocSeparate, eGenLocOther };

// Zero means a jack, not an unknown connection, so a zero-filled description already claims
// ePortConnJack; set ePortConnUnknown (3) explicitly.
enum EPxcPortConnection : INT {
    ePortConnJack = 0,
    ePortConnIntegratedDevice,
    ePortConnBothIntegratedAndJack,
    ePortConnUnknown,
};

struct KSJACK_DESCRIPTION {
    // This is a mask of SPEAKER_ bits, for example KSAUDIO_SPEAKER_STEREO (0x3) for a jack
    // carrying front left and right.
    DWORD ChannelMapping;
    // Red is in the higher byte, the reverse of a Win32 COLORREF: pure red is 0x00FF0000 here.
    DWORD Color;  // 0x00RRGGBB
    EPcxConnectionType ConnectionType;
    EPcxGeoLocation GeoLocation;
    EPcxGenLocation GenLocation;
    EPxcPortConnection PortConnection;
    // Keep the 4-byte BOOL. A one-byte bool would end at 25 and be rounded up to 28, so the size
    // check below would still pass while the field had changed width.
    BOOL IsConnected;
};
using PKSJACK_DESCRIPTION = KSJACK_DESCRIPTION*;
static_assert(sizeof(KSJACK_DESCRIPTION) == 28);

// IsConnected in KSJACK_DESCRIPTION reflects what is plugged in only when this capability is
// reported. The JACKDESC2_ values are separate bits, so a jack with both reports 0x3 in
// JackCapabilities.
constexpr DWORD JACKDESC2_PRESENCE_DETECT_CAPABILITY = 0x00000001;
constexpr DWORD JACKDESC2_DYNAMIC_FORMAT_CHANGE_CAPABILITY = 0x00000002;

struct KSJACK_DESCRIPTION2 {
    DWORD DeviceStateInfo;
    DWORD JackCapabilities;
};
using PKSJACK_DESCRIPTION2 = KSJACK_DESCRIPTION2*;
static_assert(sizeof(KSJACK_DESCRIPTION2) == 8);

// ---- Audio signal-processing modes ----------------------------------------------------

inline constexpr GUID KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE =
    platform::guidFromText("E1F89EB5-5F46-419B-967B-FF6770B98401");
// The mode GUIDs are values for SignalProcessingMode below and for the array that
// IMiniportAudioSignalProcessing::GetModes fills. The attribute id above is a different kind of
// value: it says that a mode follows, not which one.
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_DEFAULT = platform::guidFromText("C18E2F7E-933D-4965-B7D1-1EEF228D2AF3");
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_RAW = platform::guidFromText("9E90EA20-B493-4FD1-A1A8-7E1361A956CF");

// The attribute a data range carries to name its mode: the bare KSATTRIBUTE
// (Size counts only it, 24 bytes) directly followed by the mode.
struct KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE {
    // The header must come first, because a reader knows only KSATTRIBUTE until it has compared
    // the attribute id; only then may it cast to this struct and read the mode.
    KSATTRIBUTE AttributeHeader;
    GUID SignalProcessingMode;
};
using PKSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE = KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE*;
// 24 bytes of header and a 16-byte GUID make 40, with no gap between them.
static_assert(sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE) == 40 &&
              offsetof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE, SignalProcessingMode) == 24);
