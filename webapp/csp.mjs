// The app's Content-Security-Policy: its own files, and connections only to the two services.
// Used by the build (the page's meta tag) and by the check that firebase.json's header matches.
export const HOSTED_SERVICES = [
  'https://identitytoolkit.googleapis.com',
  'https://securetoken.googleapis.com',
  'https://*.firebaseio.com',
  'https://*.firebasedatabase.app',
];
export const LOOPBACK = ['http://127.0.0.1:*', 'http://localhost:*'];

export function policy({ loopback, header = false }) {
  const connect = ["'self'", ...HOSTED_SERVICES, ...(loopback ? LOOPBACK : [])];
  const parts = [
    "default-src 'none'",
    "script-src 'self'",
    "style-src 'self'",
    "img-src 'self' data:", // the thumbnails of a prompt's pictures, checked to be image data URLs
    "manifest-src 'self'",
    "worker-src 'self'",
    `connect-src ${connect.join(' ')}`,
    "base-uri 'none'",
    "form-action 'none'",
  ];
  if (header) parts.push("frame-ancestors 'none'"); // only honoured as a header
  return parts.join('; ');
}
