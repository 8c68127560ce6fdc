// <link-card href=... title=...>: a card whose link and footer live in an open shadow
// root; the footer is a second component with a shadow root of its own.
customElements.define("card-footer", class extends HTMLElement {
  connectedCallback() {
    if (this.shadowRoot) return;
    this.attachShadow({ mode: "open" }).innerHTML =
      '<small>More in <a href="../docs/cards.html">the card guide</a></small>';
  }
});

customElements.define("link-card", class extends HTMLElement {
  connectedCallback() {
    if (this.shadowRoot) return;
    const root = this.attachShadow({ mode: "open" });
    const link = document.createElement("a");
    link.href = this.getAttribute("href") || "#";
    link.textContent = this.getAttribute("title") || "card";
    const note = document.createElement("slot");
    note.name = "note";
    root.append(link, note, document.createElement("card-footer"));
  }
});
