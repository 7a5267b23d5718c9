#include "bridge/methods_recording.hpp"

#include <string>

#include "speech/audio_service.hpp"
#include "speech/recording_service.hpp"
#include "speech/transcript_processor.hpp"

namespace tarnwick::bridge {

namespace {

using Args = std::vector<Json>;

[[noreturn]] void bad(const char* method, const char* name, const char* expected) {
  throw CallError(std::string(method) + ": argument '" + name + "' must be " + expected);
}

// Device ids arrive as numbers; a page that keeps them as text ("3") is understood too.
int device_id(const Json& value) {
  if (value.is_number_integer()) return value.get<int>();
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (!text.empty() && text.size() < 10 &&
        text.find_first_not_of("0123456789") == std::string::npos) {
      return std::stoi(text);
    }
  }
  bad("start_transcription", "selected_devices", "a list of device ids");
}

std::optional<std::string> optional_text(const Json& value, const char* name) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) bad("start_transcription", name, "text or null");
  return value.get<std::string>();
}

speech::StartRequest start_request(const Args& a) {
  speech::StartRequest r;
  if (!a[0].is_null()) {
    if (!a[0].is_array()) bad("start_transcription", "selected_devices", "a list of device ids");
    for (const Json& id : a[0]) r.selected_devices.push_back(device_id(id));
  }
  if (!a[1].is_null()) {
    if (!a[1].is_object()) bad("start_transcription", "speaker_names", "a map or null");
    for (const auto& [key, name] : a[1].items()) {
      if (name.is_string()) r.speaker_names[key] = name.get<std::string>();
    }
  }
  if (!a[2].is_null() && !a[2].is_boolean()) bad("start_transcription", "test_mode", "a boolean");
  r.test_mode = a[2].is_boolean() && a[2].get<bool>();
  r.test_file_path = optional_text(a[3], "test_file_path");
  r.viewer_name = optional_text(a[4], "viewer_name");
  if (!a[5].is_null() && !a[5].is_string() && !a[5].is_number_integer()) {
    bad("start_transcription", "viewer_id", "an id or null");
  }
  r.viewer_id = a[5];
  return r;
}

}  // namespace

void register_recording_methods(MethodTable& t, RecordingDeps& deps) {
  speech::AudioService& audio = deps.audio;
  speech::RecordingService& recording = deps.recording;
  speech::TranscriptProcessor& transcript = deps.transcript;

  // The first listing runs in the background from the start; these wait for it, so that a page
  // asking early sees the devices and no second listing overlaps it.
  t.add({"load_audio_devices", {}, [&audio, &recording](const Args&) -> Json {
           audio.wait_for_first_load();
           audio.load_audio_devices();
           recording.set_audio_devices(audio.get_audio_devices());
           return nullptr;
         }});
  t.add({"start_transcription",
         {required("selected_devices"), required("speaker_names"), required("test_mode"),
          optional("test_file_path"), optional("viewer_name"), optional("viewer_id")},
         [&audio, &recording](const Args& a) -> Json {
           const speech::StartRequest request = start_request(a);
           audio.wait_for_first_load();
           return recording.start_transcription(request);
         }});
  t.add({"stop_transcription",
         {optional("clear_history", true)},
         [&recording](const Args& a) -> Json {
           if (!a[0].is_boolean()) bad("stop_transcription", "clear_history", "a boolean");
           return recording.stop_transcription(a[0].get<bool>());
         }});
  t.add({"clear_transcript", {}, [&recording](const Args&) -> Json {
           return recording.clear_transcript();
         }});
  t.add({"save_transcript", {required("filename")}, [&transcript](const Args& a) -> Json {
           if (!a[0].is_string()) bad("save_transcript", "filename", "text");
           return transcript.save_transcript(a[0].get<std::string>());
         }});
  // Program extension: the transcript as subtitles or data for other programs.
  t.add({"export_transcript",
         {required("format"), required("filename")},
         [&transcript](const Args& a) -> Json {
           if (!a[0].is_string()) bad("export_transcript", "format", "text");
           if (!a[1].is_string()) bad("export_transcript", "filename", "text");
           return transcript.export_transcript(a[0].get<std::string>(), a[1].get<std::string>());
         }});
}

}  // namespace tarnwick::bridge
