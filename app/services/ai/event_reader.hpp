// The events of the AI services' streams, read for the few members the streamed chat needs (the piece of
// text, the completion, the refusals, an error) by one pass of the streamed JSON reader (http::JsonStream)
// over each event's text, without building a document of it: a stream reads as the bounded reader would
// read it, at a fraction of the cost.
#pragma once

#include <string>
#include <string_view>

namespace qn::ai {

// The five event formats: Ollama's generation and chat (newline-delimited JSON), Anthropic's messages,
// Gemini's streamed contents and the chat completions of the OpenAI-compatible services.
enum class StreamFormat { ollama_generate, ollama_chat, anthropic, google, chat_completions };

struct EventText {
  std::string piece;      // the event's text, empty when it carries none
  bool complete = false;  // the event ends the answer (this piece is the last)
};

// One event's text and completion. Raises http::UserError with the streamed chat's texts: an error event
// "Le fournisseur a interrompu la génération.", a refusal, length or filter stop "Le fournisseur n’a pas
// terminé la réponse." (Ollama's length stop "Réponse interrompue : limite du modèle atteinte."), a piece
// that is not text "Format de flux IA invalide.", and "Flux IA interrompu ou incompatible. Réessayez." for
// an event that is not a JSON object or has a member of the wrong type. Every check runs on the whole
// event, so a piece is never handed on from an event that is refused.
EventText read_stream_event(StreamFormat format, std::string_view data);

}  // namespace qn::ai
