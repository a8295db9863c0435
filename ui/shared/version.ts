declare const __APP_VERSION__: string;

// The packaged version, taken from app-config at build time.
export const APP_VERSION: string = __APP_VERSION__;
