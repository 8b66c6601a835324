import type { Reroute } from "@sveltejs/kit";

// Every window loads "index.html" (some with a query); all of it is the one route.
export const reroute: Reroute = () => "/";
