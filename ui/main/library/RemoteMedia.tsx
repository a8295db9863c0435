// Library images and videos, loaded only from https (or loopback) addresses,
// without credentials and without a referrer. A medium that fails is hidden.
import { useEffect, useState } from "react";
import { anonymousFetch, isAllowedRemoteUrl } from "../../shared/library/LibraryApi";

export function RemoteImage({ src, alt, className }: { src?: string; alt: string; className?: string }) {
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [src]);
  if (!src || !isAllowedRemoteUrl(src) || failed) return null;
  return (
    <img
      src={src}
      alt={alt}
      className={className}
      crossOrigin="anonymous"
      referrerPolicy="no-referrer"
      onError={() => setFailed(true)}
    />
  );
}

// A video element has no referrer setting of its own, so the file is fetched
// first and played from memory.
export function RemoteVideo({ src, className }: { src: string; className?: string }) {
  const [blobUrl, setBlobUrl] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    setFailed(false);
    setBlobUrl(null);
    if (!isAllowedRemoteUrl(src)) {
      setFailed(true);
      return;
    }
    let live = true;
    let made: string | null = null;
    fetch(src, anonymousFetch)
      .then((res) => (res.ok ? res.blob() : Promise.reject(new Error(String(res.status)))))
      .then((blob) => {
        if (!live) return;
        made = URL.createObjectURL(blob.type ? blob : new Blob([blob], { type: "video/mp4" }));
        setBlobUrl(made);
      })
      .catch(() => live && setFailed(true));
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [src]);
  if (failed || !blobUrl) return null;
  return (
    <video controls className={className} onError={() => setFailed(true)}>
      <source src={blobUrl} type="video/mp4" onError={() => setFailed(true)} />
      Your browser does not support the video tag.
    </video>
  );
}

// The last part of an address's path, never its query string.
export function addressName(address: string): string {
  try {
    const path = new URL(address).pathname;
    return decodeURIComponent(path.slice(path.lastIndexOf("/") + 1));
  } catch {
    const bare = address.split(/[?#]/)[0];
    return bare.slice(bare.lastIndexOf("/") + 1);
  }
}
