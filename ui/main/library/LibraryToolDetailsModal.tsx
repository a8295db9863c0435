// The details of one library tool: description, version, dates and media.
import { useEffect, useState } from "react";
import { errorMessageOr } from "../../shared/errorText";
import { executeWithTokenRefresh } from "../app/store";
import { libraryApi } from "../../shared/library/client";
import type { LibraryTool } from "../../shared/library/LibraryApi";
import { capitalize, localDate } from "../../shared/library/logic";
import { softwareLabel } from "../../shared/softwareLabel";
import { Modal } from "../../shared/Modal";
import { ActionFooter } from "./DialogParts";
import { RemoteImage, RemoteVideo } from "./RemoteMedia";

const tierBadge: Record<string, string> = { public: "badge-success", advanced: "badge-warning", private: "badge-error" };

export default function LibraryToolDetailsModal(props: {
  open: boolean;
  onClose: () => void;
  tool: LibraryTool;
  onClone: () => void;
  cloning: boolean;
}) {
  const { tool, open } = props;
  const [imageUrls, setImageUrls] = useState<string[]>([]);
  const [videoUrls, setVideoUrls] = useState<string[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const imageKeys = tool.imageS3Keys ?? [];
  const videoKeys = tool.videoS3Keys ?? [];
  const keysText = JSON.stringify([imageKeys, videoKeys]);

  useEffect(() => {
    if (!open || (imageKeys.length === 0 && videoKeys.length === 0)) return;
    let live = true;
    setError(null);
    setLoading(true);
    executeWithTokenRefresh((t) => libraryApi.getLibraryToolMedia(t, tool.toolId))
      .then((media) => {
        if (!live) return;
        setImageUrls(media.imageUrls ?? []);
        setVideoUrls(media.videoUrls ?? []);
      })
      .catch((err) => {
        console.error("Failed to fetch media URLs:", err);
        if (live) setError(errorMessageOr(err, "Failed to load media"));
      })
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, tool.toolId, keysText]);

  if (!open) return null;
  const org = !!tool.organizationId;
  return (
    <Modal
      label="Tool details"
      title={tool.name}
      onClose={props.onClose}
      closeButton
      scroll
      box="max-w-3xl"
      footer={<ActionFooter busy={props.cloning} onClose={props.onClose} onAction={props.onClone} closeText="Close" actionClass="btn-primary" texts={["Clone Tool", "Cloning..."]} />}
    >
      <div className="space-y-4">
        <div className="flex flex-wrap gap-2">
          <span className="badge badge-outline">{softwareLabel(tool.softwareType)}</span>
          {org ? (
            <span className="badge badge-info">{(tool.organizationName || "Organization") + " Tool"}</span>
          ) : (
            <span className={`badge ${tierBadge[tool.tier] ?? ""}`}>{capitalize(tool.tier ?? "")}</span>
          )}
        </div>
        <section>
          <h3 className="font-semibold">Description</h3>
          <p className="whitespace-pre-wrap break-words">{tool.description}</p>
        </section>
        <section>
          <h3 className="font-semibold">Version</h3>
          <p>{"v" + tool.version}</p>
        </section>
        {imageKeys.length > 0 && (
          <section>
            <h3 className="font-semibold">{`Images (${imageKeys.length})`}</h3>
            {loading ? (
              <p className="opacity-70">Loading images...</p>
            ) : error ? (
              <p className="text-error">{error}</p>
            ) : (
              <div className="space-y-2">
                {imageUrls.map((url, i) => (
                  <RemoteImage key={url + i} src={url} alt={`${tool.name} - Image ${i + 1}`} className="w-full rounded" />
                ))}
              </div>
            )}
          </section>
        )}
        {videoKeys.length > 0 && (
          <section>
            <h3 className="font-semibold">{`Videos (${videoKeys.length})`}</h3>
            {loading ? (
              <p className="opacity-70">Loading videos...</p>
            ) : error ? (
              <p className="text-error">{error}</p>
            ) : (
              <div className="space-y-2">
                {videoUrls.map((url, i) => (
                  <RemoteVideo key={url + i} src={url} className="w-full rounded" />
                ))}
              </div>
            )}
          </section>
        )}
        <div className="grid grid-cols-2 gap-2 text-sm">
          <div>
            <span className="font-semibold">Created:</span> {localDate(tool.createdAt)}
          </div>
          <div>
            <span className="font-semibold">Updated:</span> {localDate(tool.updatedAt)}
          </div>
          {(tool.cloneCount ?? 0) > 0 && (
            <div>
              <span className="font-semibold">Downloads:</span> {tool.cloneCount}
            </div>
          )}
        </div>
      </div>
    </Modal>
  );
}
