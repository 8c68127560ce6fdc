"""Opens a page in headless Chromium and shows what velorak.pipeline makes of it.

By default it serves the example site beside it (site/) on two local ports, so the page
has a cross-origin frame, and opens its index page; --url opens any address instead, and
then the script needs nothing but itself, velorak-pipeline, Playwright and Chromium.
It reads the page through evaluate_dom_html, its frames through extract_iframe_contents,
and normalizes every href and src found in that HTML against the base URL of the document
it came from: its first <base href>, else its address.

    python examples/demo.py [--url URL]
"""

from __future__ import annotations

import argparse
import functools
import http.server
import os
import shutil
import sys
import threading
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass
from html.parser import HTMLParser
from pathlib import Path

SITE = Path(__file__).resolve().parent / "site"


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format: str, *args) -> None:
        pass


@contextmanager
def serve(directory: Path):
    """Serves `directory` on 127.0.0.1 on a free port; yields the origin."""
    handler = functools.partial(_QuietHandler, directory=str(directory))
    with http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler) as server:
        server.daemon_threads = True
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            yield f"http://127.0.0.1:{server.server_address[1]}"
        finally:
            server.shutdown()
            thread.join()


def launch(playwright):
    """Headless Chromium: $CHROMIUM, else chromium on PATH (Debian's package)."""
    executable = os.environ.get("CHROMIUM") or shutil.which("chromium")
    if not executable:
        raise RuntimeError("no chromium on PATH and CHROMIUM is not set")
    # Chromium refuses to start its sandbox as root.
    args = ["--no-sandbox"] if os.geteuid() == 0 else []
    try:
        return playwright.chromium.launch(executable_path=executable, args=args, headless=True)
    except Exception as exc:  # Playwright reports launch failures as its own Error
        raise RuntimeError(f"{executable} did not start: {exc}") from exc


LINK_ATTRIBUTES = ("href", "src")


@dataclass
class Document:
    label: str
    url: str
    html: str


@dataclass
class Frame:
    url: str
    outcome: str  # "collected", or why extract_iframe_contents left the frame out
    size: int | None = None


class _LinkParser(HTMLParser):
    """Collects href and src values in document order, noting those in shadow roots, and
    the document's first <base href> outside templates."""

    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.links: list[tuple[str, str]] = []
        self.base: str | None = None
        self._templates: list[bool] = []  # open <template>s: is it a shadow root?

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        if tag == "base":
            if self.base is None and not self._templates:
                self.base = dict(attrs).get("href")
            return
        where = f"{tag} {{}}" + (" (shadow)" if any(self._templates) else "")
        for name, value in attrs:
            if name in LINK_ATTRIBUTES and value is not None:
                self.links.append((where.format(name), value))
        if tag == "template":
            self._templates.append(any(name == "shadowrootmode" for name, _ in attrs))

    def handle_startendtag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        if tag != "template":
            self.handle_starttag(tag, attrs)

    def handle_endtag(self, tag: str) -> None:
        if tag == "template" and self._templates:
            self._templates.pop()


def find_links(html: str) -> tuple[str | None, list[tuple[str, str]]]:
    """The document's <base href>, or None, and its (where, link) pairs."""
    parser = _LinkParser()
    parser.feed(html)
    parser.close()
    return parser.base, parser.links


def why_left_out(frame, page_url: str) -> str:
    if frame.url == page_url:
        return "left out: the page's own URL" + (" (main frame)" if frame.parent_frame is None else "")
    for prefix in ("data:", "about:"):
        if frame.url.startswith(prefix):
            return f"left out: {prefix} URL"
    return "left out"


def match_frames(page, collected: list[tuple[str, str]]) -> list[Frame]:
    """Pairs page.frames with the collected pairs, which come in the same order."""
    frames, pending = [], list(collected)
    for frame in page.frames:
        if pending and pending[0][0] == frame.url:
            frames.append(Frame(frame.url, "collected", len(pending.pop(0)[1])))
        else:
            frames.append(Frame(frame.url, why_left_out(frame, page.url)))
    return frames


def shorten(text: str, width: int) -> str:
    return text if len(text) <= width else text[: width - 1] + "…"


def print_report(url: str, main: Document, content_size: int, frames: list[Frame],
                 documents: list[Document], normalize_url) -> None:
    print(f"Page      {url}")
    print(f"HTML      {len(main.html):,} characters from evaluate_dom_html "
          f"({content_size:,} from page.content())")
    print()
    collected = sum(f.outcome == "collected" for f in frames)
    print(f"Frames    {len(frames)} in page.frames, {collected} collected")
    for f in frames:
        size = f"{f.size:,} chars" if f.size is not None else ""
        print(f"  {f.outcome:<42} {size:>12}  {shorten(f.url, 80)}")
    print()
    print("Links     (found in each document's HTML, normalized against its base URL: "
          "its first <base href>, else its address)")
    rows = []
    for doc in documents:
        base, links = find_links(doc.html)
        reference = normalize_url(base, doc.url) or doc.url
        rows += [(doc.label, where, repr(link), normalize_url(link, reference)) for where, link in links]
    header = ("document", "attribute", "found", "normalized")
    widths = [min(max(len(r[i]) for r in [header, *rows]), cap)
              for i, cap in enumerate((24, 24, 48, 80))]
    for row in [header, *rows]:
        print("  " + "  ".join(shorten(cell, w).ljust(w) for cell, w in zip(row, widths)).rstrip())
    print(f"\n{plural(len(rows), 'link')} in {plural(len(documents), 'document')}")


def plural(count: int, noun: str) -> str:
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"


def label_for(url: str, page_url: str) -> str:
    if url == page_url:
        return "page"
    return url.rsplit("/", 1)[-1].split("?")[0] or url


def run(url: str | None) -> int:
    try:
        from velorak.pipeline.pagesift import evaluate_dom_html, extract_iframe_contents
        from velorak.pipeline.url import normalize_url
    except ImportError as exc:
        print(f"velorak.pipeline is not installed ({exc}); run `make build` first", file=sys.stderr)
        return 1
    try:
        from playwright.sync_api import sync_playwright
    except ImportError as exc:
        print(f"playwright is not installed ({exc})", file=sys.stderr)
        return 1

    with ExitStack() as stack:
        if url is None:
            if not SITE.is_dir():
                print(f"no example site at {SITE}; give an address with --url", file=sys.stderr)
                return 1
            main_site = stack.enter_context(serve(SITE))
            peer_site = stack.enter_context(serve(SITE))
            url = f"{main_site}/index.html?peer={peer_site}"
        playwright = stack.enter_context(sync_playwright())
        try:
            browser = launch(playwright)
        except RuntimeError as exc:
            print(f"cannot start the browser: {exc}", file=sys.stderr)
            return 1
        stack.callback(browser.close)
        page = browser.new_page()
        try:
            page.goto(url, wait_until="load")
        except Exception as exc:  # Playwright's Error: unreachable address, time-out
            print(f"cannot open {url}: {exc}", file=sys.stderr)
            return 1

        main = Document("page", page.url, evaluate_dom_html(page))
        content_size = len(page.content())
        collected = extract_iframe_contents(page)
        frames = match_frames(page, collected)
        documents = [main] + [Document(label_for(u, page.url), u, html) for u, html in collected]
        print_report(url, main, content_size, frames, documents, normalize_url)
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--url", help="open this address instead of the bundled example site")
    return run(parser.parse_args(argv).url)


if __name__ == "__main__":
    sys.exit(main())
