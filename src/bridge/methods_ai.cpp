#include "bridge/methods_ai.hpp"

#include "ai/ai_answer_service.hpp"
#include "ai/ai_background_service.hpp"
#include "ai/ai_qa_service.hpp"

namespace tarnwick::bridge {

namespace {

using Args = std::vector<Json>;

// Texts from the page as the services take them: null reads as the empty text.
std::string text_arg(const Json& value) { return ai::text_of(value); }

// An interval from the page in seconds; anything that is not a number stops the timer, as 0 or
// less does. A positive interval under a second would run an extraction after another without
// pause, so the call is refused (and changes neither timer).
double seconds_arg(const Json& value, const char* name) {
  const double seconds = value.is_number() ? value.get<double>() : 0.0;
  if (seconds > 0 && seconds < 1) {
    throw CallError(std::string("set_auto_extract_intervals: argument '") + name +
                    "' must be 0 (off) or at least 1 second");
  }
  return seconds;
}

}  // namespace

void register_ai_methods(MethodTable& t, AiDeps& deps) {
  ai::AIAnswerService& answers = deps.answers;
  ai::AIBackgroundService& backgrounds = deps.backgrounds;
  ai::AIQAService& qa = deps.qa;

  // Questions and answers.
  t.add({"extract_question", {}, [&answers](const Args&) -> Json {
           return answers.extract_question();
         }});
  t.add({"generate_answer", {required("question")}, [&answers](const Args& a) -> Json {
           return answers.generate_answer(text_arg(a[0]));
         }});
  t.add({"generate_answer_for_question",
         {required("question_id"), required("question_text"), optional("viewer_id")},
         [&answers](const Args& a) -> Json {
           return answers.generate_answer_for_question(a[0], text_arg(a[1]), a[2]);
         }});
  t.add({"generate_answer_for_message",
         {required("message_id"), required("message_content"), optional("user_messages")},
         [&answers](const Args& a) -> Json {
           return answers.generate_answer_for_message(a[0], text_arg(a[1]), a[2]);
         }});
  t.add({"cancel_answer_requests", {}, [&answers](const Args&) -> Json {
           answers.cancel_answer_requests();
           return nullptr;
         }});

  // Viewer backgrounds. One method sets both services' intervals.
  t.add({"extract_student_background", {}, [&backgrounds](const Args&) -> Json {
           return backgrounds.extract_student_background();
         }});
  t.add({"set_auto_extract_intervals",
         {required("bg_interval"), required("q_interval")},
         [&backgrounds, &answers](const Args& a) -> Json {
           const double bg = seconds_arg(a[0], "bg_interval");
           const double q = seconds_arg(a[1], "q_interval");
           backgrounds.set_auto_extract_interval(bg);
           answers.set_auto_extract_interval(q);
           return nullptr;
         }});
  t.add({"extract_background_from_danmaku",
         {required("user_id"), required("user_messages")},
         [&backgrounds](const Args& a) -> Json {
           return backgrounds.extract_background_from_danmaku(a[0], a[1]);
         }});

  // Self-service Q&A.
  t.add({"generate_ai_qa_answer",
         {required("question"), optional("view_type", "viewer")},
         [&qa](const Args& a) -> Json {
           return qa.generate_ai_qa_answer(text_arg(a[0]),
                                           a[1].is_null() ? "viewer" : text_arg(a[1]));
         }});
}

}  // namespace tarnwick::bridge
