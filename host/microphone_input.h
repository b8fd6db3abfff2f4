// What the engine's microphone hears on the simulated phone: the device
// profile's "microphone" section turned into the engine's input. A WAV file
// is read and decoded here, once, and mixed down to one channel at its own
// rate; the microphone resamples it to whatever rate a recording asks for.
#pragma once

#include "engine/microphone.h"
#include "host/device_profile.h"

namespace host {

// Throws IOException or FileNotFoundException when the WAV file cannot be
// read and InvalidDataException when it is not a WAV file the engine
// decodes; the message names the file.
engine::MicrophoneInput MicrophoneInputFor(const MicrophoneProfile& profile);

// Makes the profile's microphone the engine's input for the next
// recordings (throws as above).
void InstallMicrophone(const MicrophoneProfile& profile);

}  // namespace host
