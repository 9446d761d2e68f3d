// A stand-in for an OpenAI-compatible AI provider, for the test suites. Usage: node ai-provider.mjs PORT
//
// POST <any prefix>/chat/completions answers by the request's model, as a test set it with
// POST /__behaviour {"model", "markdown"?, "status"?, "delay_ms"?, "body"?}:
//   markdown  the answer's message content (default: what the request saw, see below)
//   status    an error status instead, with `body` as its text
//   delay_ms  wait that long before answering
//   hold      wait until POST /__release {"model"} before answering (a test waits on states, not times)
// Without a markdown, the content tells what the provider received: "chemin=<path> modele=<model>
// cle=<bearer token or none> images=<count>", so that a test sees which settings a call ran under.
// GET /__requests?model=M lists the requests received for that model ({path, authorization, body}).
import http from "node:http";

const port = Number(process.argv[2] || 0);
const behaviours = new Map();
const received = new Map();
const held = new Map();  // model -> resolvers of the answers waiting for /__release

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

function answer(res, status, body, type = "application/json") {
  res.writeHead(status, { "Content-Type": type });
  res.end(typeof body === "string" ? body : JSON.stringify(body));
}

const server = http.createServer(async (req, res) => {
  try {
    const url = new URL(req.url, "http://localhost");
    const text = await readBody(req);
    if (req.method === "POST" && url.pathname === "/__behaviour") {
      const b = JSON.parse(text);
      behaviours.set(b.model, b);
      received.delete(b.model);
      return answer(res, 200, { ok: true });
    }
    if (req.method === "POST" && url.pathname === "/__release") {
      const model = JSON.parse(text).model;
      const b = behaviours.get(model);
      if (b) b.hold = false;
      for (const release of held.get(model) || []) release();
      held.delete(model);
      return answer(res, 200, { ok: true });
    }
    if (req.method === "GET" && url.pathname === "/__requests") {
      return answer(res, 200, received.get(url.searchParams.get("model")) || []);
    }
    if (req.method === "POST" && url.pathname.endsWith("/chat/completions")) {
      let payload;
      try {
        payload = JSON.parse(text);
      } catch {
        return answer(res, 400, { error: "invalid json" });
      }
      const model = payload.model;
      const auth = req.headers.authorization || "";
      if (!received.has(model)) received.set(model, []);
      received.get(model).push({ path: url.pathname, authorization: auth, body: payload });
      const b = behaviours.get(model) || {};
      if (b.delay_ms) await new Promise((r) => setTimeout(r, b.delay_ms));
      if (b.hold) {
        await new Promise((r) => {
          if (!held.has(model)) held.set(model, []);
          held.get(model).push(r);
        });
      }
      if (b.status) return answer(res, b.status, b.body ?? "erreur du fournisseur", "text/plain");
      const content = Array.isArray(payload.messages?.[0]?.content) ? payload.messages[0].content : null;
      const images = content ? content.filter((p) => p.type === "image_url").length : 0;
      const markdown =
        b.markdown ??
        `chemin=${url.pathname} modele=${model} cle=${auth.startsWith("Bearer ") ? auth.slice(7) : "aucune"} images=${images}`;
      return answer(res, 200, {
        id: "chatcmpl-test",
        object: "chat.completion",
        model,
        choices: [{ index: 0, message: { role: "assistant", content: markdown }, finish_reason: "stop" }],
      });
    }
    answer(res, 404, { error: "not found" });
  } catch (e) {
    answer(res, 500, { error: String(e) });
  }
});

server.listen(port, "127.0.0.1");
