// What the assistant page needs apart from the page itself, kept free of the page's state so a browser test
// can call it alone: the answers' Markdown turned into sanitised HTML, the splitting of the event stream into
// lines and the text shown for a proposed value.
//
// An answer is written by the model from records that anybody may have typed, so it is never trusted as
// HTML: raw HTML in the Markdown is shown as text, images are shown by their text only, links keep only
// http, https and mailto addresses, and what marked makes still goes through DOMPurify with a short list
// of tags before it reaches the page.
(function () {
  'use strict';

  var TAGS = ['a', 'blockquote', 'br', 'code', 'del', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'li', 'ol',
              'p', 'pre', 'strong', 'table', 'tbody', 'td', 'th', 'thead', 'tr', 'ul'];
  var ATTRIBUTES = ['href', 'title', 'rel', 'align', 'start'];
  var LINK_SCHEMES = ['http:', 'https:', 'mailto:'];
  // A line of the event stream is one event: the largest (the end of a turn) holds an answer of 20,000
  // characters and the pending proposals, far below this.
  var MAX_LINE = 4 * 1024 * 1024;

  function escapeHtml(text) {
    return String(text).replace(/[&<>"']/g, function (c) {
      return {'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'}[c];
    });
  }

  // The address of a link when it is an absolute http, https or mailto address, else null (a relative
  // address, javascript:, data:, a file...).
  function safeHref(href) {
    if (typeof href !== 'string') return null;
    var url;
    try {
      url = new URL(href.trim());
    } catch (e) {
      return null;
    }
    return LINK_SCHEMES.indexOf(url.protocol) >= 0 ? url.href : null;
  }

  var markdown = null;
  function parser() {
    if (markdown || !window.marked || !window.marked.Marked) return markdown;
    markdown = new window.marked.Marked({gfm: true, breaks: true, async: false});
    markdown.use({renderer: {
      html: function (token) { return escapeHtml(token.text); },
      image: function (token) { return escapeHtml(token.text || ''); },
      checkbox: function (token) { return escapeHtml(token.checked ? '[x] ' : '[ ] '); },
      link: function (token) {
        var inner = this.parser.parseInline(token.tokens);
        var href = safeHref(token.href);
        if (!href) return inner;
        var title = token.title ? ' title="' + escapeHtml(token.title) + '"' : '';
        return '<a href="' + escapeHtml(href) + '"' + title + ' rel="noopener noreferrer">' + inner + '</a>';
      },
    }});
    return markdown;
  }

  // The answer's Markdown as a fragment of sanitised nodes, or as plain text when either library is missing.
  function renderMarkdown(text, doc) {
    doc = doc || document;
    var md = parser();
    if (!md || !window.DOMPurify || !window.DOMPurify.isSupported) {
      var plain = doc.createDocumentFragment();
      plain.appendChild(doc.createTextNode(String(text)));
      return plain;
    }
    var html = md.parse(String(text));
    return window.DOMPurify.sanitize(html, {
      ALLOWED_TAGS: TAGS,
      ALLOWED_ATTR: ATTRIBUTES,
      // DOMPurify holds every attribute outside its URI-safe list to this pattern, not only href.
      ALLOWED_URI_REGEXP: /^(?:https?|mailto):/i,
      ADD_URI_SAFE_ATTR: ['rel', 'align', 'start'],
      ALLOW_DATA_ATTR: false,
      ALLOW_ARIA_ATTR: false,
      RETURN_DOM_FRAGMENT: true,
    });
  }

  // Cuts decoded text into the stream's lines: push() answers the complete lines received so far (blank
  // ones left out), end() what remains. A line longer than MAX_LINE throws: the stream is not ours.
  function LineSplitter() {
    this.rest = '';
  }
  LineSplitter.prototype.push = function (text) {
    this.rest += text;
    var parts = this.rest.split('\n');
    this.rest = parts.pop();
    if (this.rest.length > MAX_LINE) throw new Error('ligne trop longue');
    return parts.filter(function (line) { return line.trim() !== ''; });
  };
  LineSplitter.prototype.end = function () {
    var last = this.rest;
    this.rest = '';
    return last.trim() !== '' ? [last] : [];
  };

  // One line of the stream as an event object with a text `type`, or null.
  function parseEvent(line) {
    var event;
    try {
      event = JSON.parse(line);
    } catch (e) {
      return null;
    }
    return event && typeof event === 'object' && !Array.isArray(event) && typeof event.type === 'string' ? event : null;
  }

  // A proposed or former value as the user reads it.
  function formatValue(value) {
    if (value === null || value === undefined || value === '') return '—';
    if (value === true) return 'Oui';
    if (value === false) return 'Non';
    if (typeof value === 'object') return JSON.stringify(value);
    return String(value);
  }

  window.QnChatbot = {
    escapeHtml: escapeHtml,
    safeHref: safeHref,
    renderMarkdown: renderMarkdown,
    LineSplitter: LineSplitter,
    parseEvent: parseEvent,
    formatValue: formatValue,
  };
})();
