// GUID definitions and values: the text form, the terminal-type formula, the
// wave-format subformats and the manufacturer rule, and that no two of the
// framework's identifiers collide.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/portcls/ks.h"
#include "platform/portcls/ksmedia.h"
#include "platform/portcls/portcls.h"

namespace {

using platform::guidFromText;
using platform::guidText;

// Checks GUID values against their published text forms, so that a mistyped digit in a definition
// shows up as a readable mismatch. The text functions are tested first because the later tests
// print identifiers through guidText and compare strings. Two tests derive expected values from
// numbering rules, and the last compares a list of identifiers pairwise for duplicates.
TEST(GuidText, ParsesBothFormsAndPrintsTheRegistryForm) {
    // Being constexpr forces the parser to run at compile time, so text that it cannot evaluate
    // there breaks the build, not the run.
    constexpr GUID plain = guidFromText("73647561-0000-0010-8000-00aa00389b71");
    constexpr GUID braced = guidFromText("{73647561-0000-0010-8000-00AA00389B71}");
    // Braces and the case of the hex digits must not affect the value, and this is settled at
    // compile time too.
    static_assert(platform::guidEqual(plain, braced));
    EXPECT_EQ(plain.Data1, 0x73647561u);
    EXPECT_EQ(plain.Data2, 0x0000);
    EXPECT_EQ(plain.Data3, 0x0010);
    // The first three groups are read as whole numbers, but the last two are bytes in text order:
    // 80 and 00 from the fourth group, then the six bytes from 00 to 71.
    EXPECT_EQ(plain.Data4[0], 0x80);
    EXPECT_EQ(plain.Data4[7], 0x71);
    // The input had lower-case digits and no braces, so the output form does not depend on how the
    // GUID was written.
    EXPECT_EQ(guidText(plain), "{73647561-0000-0010-8000-00AA00389B71}");
    EXPECT_TRUE(IsEqualGUID(plain, KSDATAFORMAT_TYPE_AUDIO));
}

// One expected value: the label for failure messages, the defined GUID, and the text it must print
// as.
struct NamedGuid {
    const char* name;
    const GUID* guid;
    const char* text;
};

// The terminal type is added to the first group and the rest stays fixed. For the microphone,
// DFF219E0 + 0201 gives DFF21BE1; for the synthesizer, DFF219E0 + 0713 gives DFF220F3. The sums
// can carry into higher digits, so the type is not simply visible at the end.
TEST(KsIdentifiers, TerminalNodeTypesFollowTheFormula) {
    // {DFF219E0 + type}-F70F-11D0-B917-00A0C9223196, at the edges of each group.
    const NamedGuid cases[] = {
        {"MICROPHONE 0x0201", &KSNODETYPE_MICROPHONE, "{DFF21BE1-F70F-11D0-B917-00A0C9223196}"},
        {"PROCESSING_MICROPHONE_ARRAY 0x0206", &KSNODETYPE_PROCESSING_MICROPHONE_ARRAY,
         "{DFF21BE6-F70F-11D0-B917-00A0C9223196}"},
        {"SPEAKER 0x0301", &KSNODETYPE_SPEAKER, "{DFF21CE1-F70F-11D0-B917-00A0C9223196}"},
        {"LOW_FREQUENCY_EFFECTS_SPEAKER 0x0307", &KSNODETYPE_LOW_FREQUENCY_EFFECTS_SPEAKER,
         "{DFF21CE7-F70F-11D0-B917-00A0C9223196}"},
        {"HANDSET 0x0401", &KSNODETYPE_HANDSET, "{DFF21DE1-F70F-11D0-B917-00A0C9223196}"},
        {"DOWN_LINE_PHONE 0x0503", &KSNODETYPE_DOWN_LINE_PHONE, "{DFF21EE3-F70F-11D0-B917-00A0C9223196}"},
        {"1394_DV_STREAM_SOUNDTRACK 0x0607", &KSNODETYPE_1394_DV_STREAM_SOUNDTRACK,
         "{DFF21FE7-F70F-11D0-B917-00A0C9223196}"},
        {"VIDEO_DISC_AUDIO 0x070A", &KSNODETYPE_VIDEO_DISC_AUDIO, "{DFF220EA-F70F-11D0-B917-00A0C9223196}"},
        {"SYNTHESIZER 0x0713", &KSNODETYPE_SYNTHESIZER, "{DFF220F3-F70F-11D0-B917-00A0C9223196}"},
    };
    // A mismatch does not end the loop, so one run lists all wrong definitions by name.
    for (const NamedGuid& c : cases) EXPECT_EQ(guidText(*c.guid), c.text) << c.name;
}

// A wave subformat carries the wave format tag in its first group, such as 1 for PCM or 7 for
// mu-law, followed by a fixed tail. A wrong tag would still be a well-formed GUID, so only a
// comparison of values finds it.
TEST(KsIdentifiers, WaveSubformatsAndManufacturerFollowTheirRules) {
    const NamedGuid cases[] = {
        {"PCM", &KSDATAFORMAT_SUBTYPE_PCM, "{00000001-0000-0010-8000-00AA00389B71}"},
        {"IEEE_FLOAT", &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, "{00000003-0000-0010-8000-00AA00389B71}"},
        {"ALAW", &KSDATAFORMAT_SUBTYPE_ALAW, "{00000006-0000-0010-8000-00AA00389B71}"},
        {"MULAW", &KSDATAFORMAT_SUBTYPE_MULAW, "{00000007-0000-0010-8000-00AA00389B71}"},
    };
    for (const NamedGuid& c : cases) EXPECT_EQ(guidText(*c.guid), c.text) << c.name;

    // The macro writes through the pointer and adds the manufacturer id to a base in the first
    // group. MM_MICROSOFT is 1, so the base D5A47FA7 becomes D5A47FA8.
    GUID manufacturer{};
    INIT_MMREG_MID(&manufacturer, MM_MICROSOFT);
    EXPECT_EQ(guidText(manufacturer), "{D5A47FA8-6D98-11D1-A21A-00A0C9223196}");
}

TEST(KsIdentifiers, NoTwoIdentifiersCollide) {
    // The list is kept by hand: an identifier takes part in the check only once it is added here.
    // Listing the same one twice would fail as a collision.
    const GUID* all[] = {
        &IID_IUnknown, &KSPROPSETID_General, &KSPROPSETID_Pin, &KSPROPSETID_Topology, &KSPROPSETID_Connection,
        &KSPROPTYPESETID_General, &KSINTERFACESETID_Standard, &KSMEDIUMSETID_Standard, &KSDATAFORMAT_SPECIFIER_NONE,
        &KSCATEGORY_AUDIO, &KSCATEGORY_RENDER, &KSCATEGORY_CAPTURE, &KSDATAFORMAT_TYPE_AUDIO,
        &KSDATAFORMAT_SUBTYPE_PCM, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, &KSDATAFORMAT_SUBTYPE_ALAW,
        &KSDATAFORMAT_SUBTYPE_MULAW, &KSDATAFORMAT_SUBTYPE_ANALOG, &KSDATAFORMAT_SPECIFIER_WAVEFORMATEX,
        &KSDATAFORMAT_SPECIFIER_DSOUND, &KSNODETYPE_DAC, &KSNODETYPE_ADC, &KSNODETYPE_SRC, &KSNODETYPE_SUPERMIX,
        &KSNODETYPE_MUX, &KSNODETYPE_SUM, &KSNODETYPE_MUTE, &KSNODETYPE_VOLUME, &KSNODETYPE_TONE,
        &KSNODETYPE_EQUALIZER, &KSNODETYPE_AGC, &KSNODETYPE_DELAY, &KSNODETYPE_LOUDNESS, &KSNODETYPE_DEV_SPECIFIC,
        &KSNODETYPE_MICROPHONE, &KSNODETYPE_SPEAKER, &KSNODETYPE_HEADPHONES, &KSNODETYPE_LINE_CONNECTOR,
        &KSNODETYPE_SPDIF_INTERFACE, &KSNODETYPE_SYNTHESIZER, &KSPROPSETID_Audio, &KSPROPSETID_Jack,
        &KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, &AUDIO_SIGNALPROCESSINGMODE_DEFAULT,
        &AUDIO_SIGNALPROCESSINGMODE_RAW, &IID_IResourceList, &IID_IRegistryKey, &IID_IPort, &IID_IPortWaveCyclic,
        &IID_IMiniport, &IID_IMiniportWaveCyclic, &IID_IMiniportWaveCyclicStream, &IID_IDmaChannel,
        &IID_IDmaChannelSlave, &IID_IServiceSink, &IID_IServiceGroup, &IID_IAdapterPowerManagement, &IID_IPowerNotify,
        &IID_IUnregisterSubdevice, &IID_IPinCount, &IID_IMiniportAudioSignalProcessing, &CLSID_PortWaveCyclic,
    };
    for (size_t i = 0; i < std::size(all); ++i) {
        // Starting at i + 1 compares each pair once and keeps an identifier from being compared
        // with itself.
        for (size_t j = i + 1; j < std::size(all); ++j) {
            EXPECT_FALSE(IsEqualGUID(*all[i], *all[j])) << i << " and " << j << " are both " << guidText(*all[i]);
        }
    }
}

}  // namespace
