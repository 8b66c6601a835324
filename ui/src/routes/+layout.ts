// Client-only: the build writes the document as an empty shell.
export const ssr = false;
export const prerender = true;
