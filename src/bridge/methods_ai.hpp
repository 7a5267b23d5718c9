// Bridge methods of the AI group: question extraction and answers, viewer backgrounds and the
// self-service Q&A.
#pragma once

#include "bridge/method_table.hpp"

namespace tarnwick::ai {
class AIAnswerService;
class AIBackgroundService;
class AIQAService;
}  // namespace tarnwick::ai

namespace tarnwick::bridge {

struct AiDeps {
  ai::AIAnswerService& answers;
  ai::AIBackgroundService& backgrounds;
  ai::AIQAService& qa;
};

// Adds extract_question, generate_answer, generate_answer_for_question,
// generate_answer_for_message, cancel_answer_requests, extract_student_background,
// set_auto_extract_intervals, extract_background_from_danmaku and generate_ai_qa_answer.
// `deps` must outlive the table.
void register_ai_methods(MethodTable& table, AiDeps& deps);

}  // namespace tarnwick::bridge
