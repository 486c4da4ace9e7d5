// The one way the console makes elements. Children are nodes or plain text, which always becomes
// a text node: nothing the MCP server sends is ever parsed as HTML. There is deliberately no way
// to set innerHTML, a style attribute or an href here; links go through safeLink().

type Child = Node | string | number | null | undefined | false;
type AttrValue = string | number | boolean | null | undefined;
export type Attrs = Record<string, AttrValue | ((ev: any) => void)>;

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs?: Attrs | null,
  ...children: (Child | Child[])[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs ?? {})) {
    if (key === 'href' || key === 'style' || key === 'src' || key.toLowerCase() === 'srcdoc') {
      throw new Error(`h(): ${key} is set through a checked helper`);
    }
    if (typeof value === 'function') {
      el.addEventListener(key.slice(2).toLowerCase(), value);
    } else if (key === 'class') {
      if (value) el.className = String(value);
    } else if (value === true) {
      el.setAttribute(key, '');
    } else if (value !== false && value !== null && value !== undefined) {
      el.setAttribute(key, String(value));
    }
  }
  append(el, ...children);
  return el;
}

export function append(el: Node, ...children: (Child | Child[])[]): void {
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    el.appendChild(typeof c === 'string' || typeof c === 'number' ? document.createTextNode(String(c)) : c);
  }
}

export function clear(el: Node): void {
  while (el.firstChild) el.removeChild(el.firstChild);
}

export function replace(el: Node, ...children: (Child | Child[])[]): void {
  clear(el);
  append(el, ...children);
}

// An http: or https: URL as a link that opens in a new tab without a window.opener; anything else
// (javascript:, data:, a resource URI) as plain text.
export function safeLink(url: string, text = url): HTMLElement {
  let parsed: URL | undefined;
  try {
    parsed = new URL(url);
  } catch {
    parsed = undefined;
  }
  if (!parsed || (parsed.protocol !== 'http:' && parsed.protocol !== 'https:')) {
    return h('span', { class: 'uri' }, text);
  }
  const a = h('a', { target: '_blank', rel: 'noopener noreferrer' }, text);
  a.href = parsed.href;
  return a;
}

// An image or audio element for base64 data with a MIME type the console previews; undefined for
// anything else (SVG included, since it can carry script).
const rasterTypes = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'image/bmp', 'image/avif', 'image/x-icon', 'image/vnd.microsoft.icon']);

export function isRasterImage(mime: string | undefined): boolean {
  return mime !== undefined && rasterTypes.has(mime.toLowerCase().split(';')[0].trim());
}

const base64Pattern = /^[A-Za-z0-9+/]*={0,2}$/;

export function mediaPreview(mime: string | undefined, base64: string, label: string): HTMLElement | undefined {
  if (!base64Pattern.test(base64) || mime === undefined) return undefined;
  const type = mime.toLowerCase().split(';')[0].trim();
  if (isRasterImage(type)) {
    const img = h('img', { alt: label, class: 'preview' });
    img.src = `data:${type};base64,${base64}`;
    return img;
  }
  if (/^audio\/[a-z0-9.+-]+$/.test(type)) {
    const audio = h('audio', { controls: true, 'aria-label': label });
    audio.src = `data:${type};base64,${base64}`;
    return audio;
  }
  return undefined;
}

export function base64Bytes(base64: string): Uint8Array {
  const bin = atob(base64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// Saves bytes or text as a file. The blob is typed application/octet-stream, so whatever it holds
// (HTML or SVG included) is downloaded and never shown in the console's origin.
export function download(name: string, data: Uint8Array | string): void {
  const blob = new Blob([data as BlobPart], { type: 'application/octet-stream' });
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

// A file name from the end of a URI: letters, digits, dot, dash and underscore only.
export function fileName(uri: string, fallback: string): string {
  const last = uri.split(/[/:?#]/).filter(Boolean).pop() ?? '';
  const cleaned = last.replace(/[^A-Za-z0-9._-]/g, '_').replace(/^\.+/, '');
  return cleaned || fallback;
}

export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = h('textarea', { 'aria-hidden': 'true', class: 'offscreen' });
    area.value = text;
    document.body.appendChild(area);
    area.select();
    const ok = document.execCommand('copy');
    area.remove();
    return ok;
  }
}

// A button that copies what `text()` gives and says so for a moment.
export function copyButton(label: string, text: () => string, accessibleName = label): HTMLButtonElement {
  const button = h('button', { type: 'button', class: 'small', 'aria-label': accessibleName }, label);
  button.addEventListener('click', async () => {
    const ok = await copyText(text());
    button.textContent = ok ? 'Copied' : 'Copy failed';
    setTimeout(() => { button.textContent = label; }, 1500);
  });
  return button;
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(1)} MiB`;
}

let idCounter = 0;
export function uid(prefix: string): string {
  idCounter += 1;
  return `${prefix}-${idCounter}`;
}

// The usual file extension for a MIME type ('' when there is none worth giving).
const extensions: Record<string, string> = {
  'text/plain': 'txt', 'text/markdown': 'md', 'text/html': 'html', 'text/css': 'css', 'text/csv': 'csv',
  'text/xml': 'xml', 'text/javascript': 'js', 'application/json': 'json', 'application/xml': 'xml',
  'application/pdf': 'pdf', 'application/zip': 'zip', 'application/gzip': 'gz', 'application/x-yaml': 'yaml',
  'application/yaml': 'yaml', 'text/yaml': 'yaml', 'application/javascript': 'js', 'application/octet-stream': 'bin',
  'image/png': 'png', 'image/jpeg': 'jpg', 'image/gif': 'gif', 'image/webp': 'webp', 'image/bmp': 'bmp',
  'image/avif': 'avif', 'image/svg+xml': 'svg', 'image/x-icon': 'ico', 'image/vnd.microsoft.icon': 'ico',
  'audio/wav': 'wav', 'audio/x-wav': 'wav', 'audio/wave': 'wav', 'audio/mpeg': 'mp3', 'audio/ogg': 'ogg',
  'audio/webm': 'weba', 'audio/flac': 'flac', 'audio/aac': 'aac', 'video/mp4': 'mp4', 'video/webm': 'webm',
};

export function extensionFor(mime: string | undefined): string {
  const type = (mime ?? '').toLowerCase().split(';')[0].trim();
  if (extensions[type]) return extensions[type];
  if (type.endsWith('+json')) return 'json';
  if (type.endsWith('+xml')) return 'xml';
  if (type.startsWith('text/')) return 'txt';
  return '';
}

// A file name with the extension of its MIME type, unless it has that extension already.
export function withExtension(name: string, mime: string | undefined): string {
  const ext = extensionFor(mime);
  if (!ext || name.toLowerCase().endsWith(`.${ext}`) || (ext === 'jpg' && /\.jpe?g$/i.test(name))) return name;
  return `${name}.${ext}`;
}
