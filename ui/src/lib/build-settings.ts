// Addresses that belong to the build, not to the page: Vite defines them from
// the build's settings.

declare const __KESTRUNE_DOWNLOAD_PAGE__: string;
declare const __KESTRUNE_PROFILE_PAGE__: string;

export const downloadPage: string = __KESTRUNE_DOWNLOAD_PAGE__;
export const profilePage: string = __KESTRUNE_PROFILE_PAGE__;
