// Bridge methods of the recording group: the device list, starting, pausing and stopping
// transcription, and the transcript's clearing and export.
#pragma once

#include "bridge/method_table.hpp"

namespace tarnwick::speech {
class AudioService;
class RecordingService;
class TranscriptProcessor;
}  // namespace tarnwick::speech

namespace tarnwick::bridge {

struct RecordingDeps {
  speech::AudioService& audio;
  speech::RecordingService& recording;
  speech::TranscriptProcessor& transcript;
};

// Adds load_audio_devices, start_transcription, stop_transcription, clear_transcript,
// save_transcript and export_transcript. `deps` must outlive the table.
void register_recording_methods(MethodTable& table, RecordingDeps& deps);

}  // namespace tarnwick::bridge
