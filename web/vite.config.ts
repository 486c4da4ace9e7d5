// The console builds to static files in dist/ and is served by `vite preview` on
// http://localhost:5173, the first origin the service allows. The built page carries a strict
// Content-Security-Policy (no inline script, no eval); the dev server goes without it, since its
// hot reload needs a WebSocket and injected code.
import { defineConfig, type Plugin } from 'vite';

const csp = [
  "default-src 'none'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self' data: blob:",
  "media-src 'self' data: blob:",
  // The bridge address is the user's choice, so any http(s) address may be called.
  'connect-src http: https:',
  "base-uri 'none'",
  "form-action 'none'",
  "object-src 'none'",
].join('; ');

const cspMeta = (): Plugin => ({
  name: 'console-csp',
  apply: 'build',
  transformIndexHtml: (html) =>
    html.replace('<meta charset="utf-8" />', `<meta charset="utf-8" />\n    <meta http-equiv="Content-Security-Policy" content="${csp}" />`),
});

// vite preview listens on 127.0.0.1 but the page must be opened as localhost, the origin the
// service allows: say that address instead of vite's own.
type Listening = { once(event: 'listening', listener: () => void): unknown; address(): unknown };
const announceOn = (httpServer: Listening | null) => {
  httpServer?.once('listening', () => {
    const address = httpServer.address();
    const port = typeof address === 'object' && address && 'port' in address ? address.port : 5173;
    console.log(`Console: http://localhost:${port}/ (open it as localhost: the service does not allow 127.0.0.1 as an origin)`);
  });
};
const announce = (): Plugin => ({
  name: 'console-address',
  configurePreviewServer: (server) => announceOn(server.httpServer as unknown as Listening),
  configureServer: (server) => announceOn(server.httpServer as unknown as Listening | null),
});

export default defineConfig({
  plugins: [cspMeta(), announce()],
  build: { target: 'es2022', sourcemap: false },
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
  preview: {
    host: '127.0.0.1',
    port: 5173,
    strictPort: true,
    headers: {
      'Content-Security-Policy': `${csp}; frame-ancestors 'none'`,
      'X-Content-Type-Options': 'nosniff',
      'Referrer-Policy': 'no-referrer',
    },
  },
});
