// A stand-in for the AI services, for the test suites: every wire format the adapters, the streamed chat
// and the model lists speak. Usage: node ai-provider.mjs PORT
//
// Routes (any path prefix is accepted, as a configured base URL may carry one):
//   POST .../chat/completions                    chat completions (OpenAI, Groq, OpenRouter, Cerebras,
//                                                Mistral, compatible servers); SSE when "stream" is true
//   POST .../v1/messages                         Anthropic messages; SSE when "stream" is true
//   POST .../models/{model}:generateContent      Gemini
//   POST .../models/{model}:streamGenerateContent?alt=sse
//   POST .../api/generate, .../api/chat          Ollama; NDJSON when "stream" is true
//   GET  .../models, .../api/tags                model lists (OpenAI-style, Groq, OpenRouter, Cerebras,
//                                                Mistral, compatible, Gemini, Ollama)
//
// A generation answers by the request's model (Gemini: the model of the path, decoded); a list answers by
// the key it was sent with ("Bearer K", x-api-key or x-goog-api-key; "aucune" without one). A test scripts
// that name with POST /__behaviour {"model": NAME, ...}:
//   markdown        the answer's text (default: what the request saw, see below)
//   status, body    an error status instead, with `body` as its text
//   location        with a 3xx status: the Location header
//   json            this object as the whole answer (a list, or an answer shaped on purpose)
//   raw             this text as the whole answer, status 200
//   huge_bytes      an answer of that many bytes (a JSON text that never ends)
//   nested_depth    an answer nested that deep ([[[...]]])
//   pages           Gemini list: the answers of pages 0, 1, ... (pageToken "1" asks for the second)
//   events          a stream's chunks, written and flushed one by one (instead of the default stream); a
//                   chunk {"base64": B} is written as the bytes B stands for (bytes that are not UTF-8)
//   bench_events    a stream of that many events, each piece the time it was flushed (µs since the epoch)
//                   and a space; bench_prefix and bench_suffix, when given, are a first and a last piece
//   hold_at         a stream stops after that many chunks until POST /__release {"model": NAME}
//   delay_ms        wait that long before answering
//   hold            wait until POST /__release {"model": NAME} before answering
//   replies         a scripted sequence: the n-th generation under the name answers with replies[n] (the
//                   last one again past the end), each a text (the answer's text) or an object of the keys
//                   above (markdown, events, status, hold_at, ...) plus:
//     chunk_chars   a stream cut into pieces of that many characters (default: three pieces)
//     endless       a stream that never completes: `markdown` first, then "bla " every 5 ms until the
//                   client leaves
// Every request's body is kept (its prompt included), see /__requests.
// Without a markdown, the text tells what the service received: "chemin=<path> modele=<model>
// cle=<key or aucune> images=<count>", so that a test sees which settings a call ran under.
// GET /__requests?model=NAME lists what was received under that name: {method, path, query, headers,
// authorization, body, closed_early}; closed_early turns true when the client left before the end.
import http from "node:http";

const port = Number(process.argv[2] || 0);
const behaviours = new Map();
const received = new Map();
const held = new Map(); // name -> resolvers waiting for /__release

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

function answer(res, status, body, type = "application/json", extra = {}) {
  res.writeHead(status, { "Content-Type": type, ...extra });
  res.end(typeof body === "string" ? body : JSON.stringify(body));
}

function waitRelease(name) {
  return new Promise((r) => {
    if (!held.has(name)) held.set(name, []);
    held.get(name).push(r);
  });
}

const tick = () => new Promise((r) => setImmediate(r));

function keyOf(req) {
  const auth = req.headers.authorization || "";
  if (auth.startsWith("Bearer ")) return auth.slice(7);
  return req.headers["x-api-key"] || req.headers["x-goog-api-key"] || "aucune";
}

function record(name, req, url, text) {
  let body;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    body = text;
  }
  const entry = {
    method: req.method,
    path: url.pathname,
    query: url.search,
    headers: req.headers,
    authorization: req.headers.authorization || "",
    body,
    closed_early: false,
  };
  if (!received.has(name)) received.set(name, []);
  received.get(name).push(entry);
  return entry;
}

// Answers a scripted error, redirect or special body; true when it did.
async function scripted(res, b) {
  if (b.status) {
    const extra = b.location ? { Location: b.location } : {};
    answer(res, b.status, b.body ?? "erreur du fournisseur", "text/plain", extra);
    return true;
  }
  if (b.json !== undefined) {
    answer(res, 200, b.json);
    return true;
  }
  if (b.raw !== undefined) {
    answer(res, 200, b.raw);
    return true;
  }
  if (b.huge_bytes) {
    res.writeHead(200, { "Content-Type": "application/json" });
    const piece = Buffer.alloc(64 * 1024, "a");
    res.write('{"choices":"');
    let sent = 0;
    while (sent < b.huge_bytes && !res.destroyed) {
      if (!res.write(piece)) await new Promise((r) => res.once("drain", r).once("close", r));
      sent += piece.length;
    }
    res.end();
    return true;
  }
  if (b.nested_depth) {
    answer(res, 200, "[".repeat(b.nested_depth) + "]".repeat(b.nested_depth));
    return true;
  }
  return false;
}

// Writes a stream's chunks one by one, each flushed before the next is made.
async function stream(res, name, b, type, chunks, entry) {
  res.writeHead(200, { "Content-Type": type, "Cache-Control": "no-cache" });
  res.flushHeaders();
  res.on("close", () => {
    if (!res.writableFinished) entry.closed_early = true;
  });
  for (let i = 0; i < chunks.length; i++) {
    if (b.hold_at !== undefined && i === b.hold_at) await waitRelease(name);
    if (res.destroyed) return;
    const chunk = chunks[i];
    res.write(typeof chunk === "function" ? chunk() : chunk.base64 !== undefined ? Buffer.from(chunk.base64, "base64") : chunk);
    await tick();
  }
  if (b.hold_at !== undefined && b.hold_at >= chunks.length) await waitRelease(name);
  res.end();
}

const nowMicros = () => String(Math.round((performance.timeOrigin + performance.now()) * 1000));

// The default stream of a format for a text: three pieces, then the format's completion.
function defaultChunks(format, text, chunkChars) {
  let cut = [text.slice(0, 5), text.slice(5, 12), text.slice(12)].filter((p) => p.length > 0);
  if (chunkChars > 0) {
    const chars = Array.from(text);
    cut = [];
    for (let i = 0; i < chars.length; i += chunkChars) cut.push(chars.slice(i, i + chunkChars).join(""));
  }
  const sse = (o) => `data: ${JSON.stringify(o)}\n\n`;
  const nd = (o) => JSON.stringify(o) + "\n";
  switch (format) {
    case "chat":
      return [...cut.map((p) => sse({ choices: [{ index: 0, delta: { content: p }, finish_reason: null }] })),
        sse({ choices: [{ index: 0, delta: {}, finish_reason: "stop" }] }), "data: [DONE]\n\n"];
    case "anthropic":
      return ["event: message_start\ndata: " + JSON.stringify({ type: "message_start" }) + "\n\n",
        ...cut.map((p) => "event: content_block_delta\n" + sse({ type: "content_block_delta", delta: { type: "text_delta", text: p } })),
        sse({ type: "message_delta", delta: { stop_reason: "end_turn" } }), sse({ type: "message_stop" })];
    case "google":
      return [...cut.map((p) => sse({ candidates: [{ content: { parts: [{ text: p }] } }] })),
        sse({ candidates: [{ content: { parts: [] }, finishReason: "STOP" }] })];
    case "ollama":
      return [...cut.map((p) => nd({ response: p, done: false })), nd({ response: "", done: true, done_reason: "stop" })];
    case "ollama_chat":
      return [...cut.map((p) => nd({ message: { role: "assistant", content: p }, done: false })),
        nd({ message: { role: "assistant", content: "" }, done: true, done_reason: "stop" })];
  }
  return [];
}

// A stream that never completes: its first piece, then "bla " every 5 ms until the client leaves.
async function endlessStream(res, format, type, first, entry) {
  res.writeHead(200, { "Content-Type": type, "Cache-Control": "no-cache" });
  res.flushHeaders();
  res.on("close", () => {
    if (!res.writableFinished) entry.closed_early = true;
  });
  const piece = (p) => format.startsWith("ollama")
    ? JSON.stringify(format === "ollama" ? { response: p, done: false } : { message: { content: p }, done: false }) + "\n"
    : `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: p }, finish_reason: null }] })}\n\n`;
  res.write(piece(first));
  while (!res.destroyed) {
    await new Promise((r) => setTimeout(r, 5));
    if (res.destroyed) break;
    res.write(piece("bla "));
  }
}

function benchChunks(format, n, prefix, suffix) {
  const chunks = [];
  const fixed = (p) => format === "ollama"
    ? JSON.stringify({ response: p, done: false }) + "\n"
    : `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: p } }] })}\n\n`;
  if (prefix) chunks.push(fixed(prefix));
  for (let i = 0; i < n; i++) {
    chunks.push(() => {
      const t = nowMicros();
      if (format === "ollama") return JSON.stringify({ response: t + " ", done: false }) + "\n";
      return `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: t + " " } }] })}\n\n`;
    });
  }
  if (suffix) chunks.push(fixed(suffix));
  chunks.push(format === "ollama" ? JSON.stringify({ response: "", done: true }) + "\n" : "data: [DONE]\n\n");
  return chunks;
}

function countImages(payload) {
  const user = (payload.messages || []).find((m) => m.role === "user");
  const content = Array.isArray(user?.content) ? user.content : [];
  const chatImages = content.filter((p) => p.type === "image_url" || p.type === "image").length;
  const parts = payload.contents?.[0]?.parts || [];
  return chatImages + parts.filter((p) => p.inline_data).length;
}

// The five list routes' default answers.
function defaultList(kind) {
  switch (kind) {
    case "tags":
      return { models: [{ name: "llama3:8b" }, { name: "mistral:7b" }] };
    case "google":
      return { models: [{ name: "models/gemini-1.5-pro", displayName: "Gemini 1.5 Pro", supportedGenerationMethods: ["generateContent"] }] };
    default:
      return { object: "list", data: [{ id: "gpt-4o", object: "model" }, { id: "modele-a", object: "model" }] };
  }
}

const server = http.createServer(async (req, res) => {
  try {
    const url = new URL(req.url, "http://localhost");
    const text = await readBody(req);
    const path = url.pathname;
    if (req.method === "POST" && path === "/__behaviour") {
      const b = JSON.parse(text);
      behaviours.set(b.model, b);
      received.delete(b.model);
      return answer(res, 200, { ok: true });
    }
    if (req.method === "POST" && path === "/__release") {
      const name = JSON.parse(text).model;
      const b = behaviours.get(name);
      if (b) {
        b.hold = false;
        delete b.hold_at;
      }
      for (const release of held.get(name) || []) release();
      held.delete(name);
      return answer(res, 200, { ok: true });
    }
    if (req.method === "GET" && path === "/__requests") {
      return answer(res, 200, received.get(url.searchParams.get("model")) || []);
    }

    // Model lists.
    if (req.method === "GET" && (path.endsWith("/models") || path.endsWith("/api/tags"))) {
      const name = keyOf(req);
      record(name, req, url, text);
      const b = behaviours.get(name) || {};
      if (b.delay_ms) await new Promise((r) => setTimeout(r, b.delay_ms));
      if (b.hold) await waitRelease(name);
      if (b.pages) {
        const page = Number(url.searchParams.get("pageToken") || 0);
        return answer(res, 200, b.pages[page] ?? { models: [] });
      }
      if (await scripted(res, b)) return;
      const kind = path.endsWith("/api/tags") ? "tags" : path.endsWith("/v1beta/models") ? "google" : "data";
      return answer(res, 200, defaultList(kind));
    }

    if (req.method !== "POST") return answer(res, 404, { error: "not found" });
    let payload;
    try {
      payload = JSON.parse(text);
    } catch {
      return answer(res, 400, { error: "invalid json" });
    }
    let format, model;
    const gemini = /\/models\/([^/]+):(generateContent|streamGenerateContent)$/.exec(path);
    if (path.endsWith("/chat/completions")) format = "chat";
    else if (path.endsWith("/v1/messages")) format = "anthropic";
    else if (gemini) format = "google";
    else if (path.endsWith("/api/generate")) format = "ollama";
    else if (path.endsWith("/api/chat")) format = "ollama_chat";
    else return answer(res, 404, { error: "not found" });
    model = gemini ? decodeURIComponent(gemini[1]) : payload.model;
    const streamed = gemini ? gemini[2] === "streamGenerateContent" : payload.stream === true;

    const entry = record(model, req, url, text);
    let b = behaviours.get(model) || {};
    if (Array.isArray(b.replies) && b.replies.length > 0) {
      const n = received.get(model).length - 1;
      const step = b.replies[Math.min(n, b.replies.length - 1)];
      b = typeof step === "string" ? { markdown: step } : { ...step };
    }
    if (b.delay_ms) await new Promise((r) => setTimeout(r, b.delay_ms));
    if (b.hold) await waitRelease(model);
    if (await scripted(res, b)) return;

    const key = keyOf(req);
    const said = b.markdown ?? `chemin=${path} modele=${model} cle=${key} images=${countImages(payload)}`;
    if (streamed) {
      const type = format.startsWith("ollama") ? "application/x-ndjson" : "text/event-stream";
      if (b.endless) return endlessStream(res, format, type, said, entry);
      const chunks = b.bench_events
        ? benchChunks(format, b.bench_events, b.bench_prefix, b.bench_suffix)
        : b.events ?? defaultChunks(format, said, b.chunk_chars);
      return stream(res, model, b, type, chunks, entry);
    }
    switch (format) {
      case "chat":
        return answer(res, 200, {
          id: "chatcmpl-test",
          object: "chat.completion",
          model,
          choices: [{ index: 0, message: { role: "assistant", content: said }, finish_reason: "stop" }],
        });
      case "anthropic":
        return answer(res, 200, { id: "msg-test", type: "message", content: [{ type: "text", text: said }] });
      case "google":
        return answer(res, 200, { candidates: [{ content: { parts: [{ text: said }], role: "model" }, finishReason: "STOP" }] });
      case "ollama":
        return answer(res, 200, { model, response: said, done: true });
      case "ollama_chat":
        return answer(res, 200, { model, message: { role: "assistant", content: said }, done: true });
    }
  } catch (e) {
    if (!res.headersSent) answer(res, 500, { error: String(e) });
  }
});

server.listen(port, "127.0.0.1");
