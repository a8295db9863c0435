// Changes a published tool's information, archive, images and videos. The
// form is filled from the tool at every opening. Every image the tool has is
// listed (a tile without a picture when its address did not load), and saving
// waits for the media, so an edit never drops an image it did not show.
import { useEffect, useRef, useState } from "react";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { CLOUD_REQUEST } from "../../shared/queryClient";
import { errorMessageOr } from "../../shared/errorText";
import { call } from "../../shared/commands";
import { executeWithTokenRefresh, useStore } from "../app/store";
import { editRunner, type EditInput } from "../../shared/library/actions";
import { libraryApi } from "../../shared/library/client";
import type { LibraryTool } from "../../shared/library/LibraryApi";
import { checkInfo, imageChoiceError, MAX_IMAGES, MAX_VIDEOS, videoChoiceError, type FormErrors } from "../../shared/library/logic";
import { ChangeDialog, FieldError, MediaHeading, showFirstFault, TextField } from "./DialogParts";
import {
  ImageChooser,
  newImageId,
  readDataUrl,
  SortableGrid,
  SortableImageThumb,
  UploadProgressBar,
  VideoChooser,
  VideoFileList,
} from "./MediaPickers";
import { addressName } from "./RemoteMedia";
import { LIBRARY_TOOLS_KEY } from "./useLibraryTools";

export interface EditImageItem {
  id: string;
  url?: string;
  isNew: boolean;
  s3Key?: string;
  file?: File;
}

interface CurrentVideo {
  key: string;
  url?: string;
}

export default function LibraryEditModal(props: { open: boolean; onClose: () => void; tool: LibraryTool }) {
  const { tool, open } = props;
  const savedTools = useStore((s) => s.savedTools);
  const queryClient = useQueryClient();
  const [name, setName] = useState(tool.name);
  const [description, setDescription] = useState(tool.description ?? "");
  const [version, setVersion] = useState(tool.version);
  const [replacement, setReplacement] = useState("");
  const [images, setImages] = useState<EditImageItem[]>([]);
  const [newVideos, setNewVideos] = useState<File[]>([]);
  const [currentVideos, setCurrentVideos] = useState<CurrentVideo[]>([]);
  const [mediaLoading, setMediaLoading] = useState(false);
  const [errors, setErrors] = useState<FormErrors>({});
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  // A save asked for while the media load; it runs once they are in.
  const [saveWaiting, setSaveWaiting] = useState(false);
  const run = useRef(editRunner(executeWithTokenRefresh, libraryApi)).current;
  const change = useMutation({
    mutationFn: (input: EditInput) => run(input, (done, total) => setProgress({ done, total })),
    onSuccess: () => queryClient.invalidateQueries({ queryKey: [LIBRARY_TOOLS_KEY] }),
    ...CLOUD_REQUEST,
  });
  const { reset } = change;
  const busy = change.isPending || saveWaiting;
  const done = change.isSuccess;
  const locked = busy || done;

  useEffect(() => {
    if (!open) return;
    reset();
    setName(tool.name);
    setDescription(tool.description ?? "");
    setVersion(tool.version);
    setReplacement("");
    setNewVideos([]);
    setErrors({});
    const imageKeys = tool.imageS3Keys ?? [];
    const videoKeys = tool.videoS3Keys ?? [];
    const fill = (imageUrls: string[], videoUrls: string[]) => {
      setImages(imageKeys.map((s3Key, i) => ({ id: `existing-${i}`, url: imageUrls[i], isNew: false, s3Key })));
      setCurrentVideos(videoKeys.map((key, i) => ({ key, url: videoUrls[i] })));
    };
    setImages([]);
    setCurrentVideos(videoKeys.map((key) => ({ key })));
    setSaveWaiting(false);
    if (imageKeys.length === 0 && videoKeys.length === 0) return;
    let live = true;
    setMediaLoading(true);
    executeWithTokenRefresh((t) => libraryApi.getLibraryToolMedia(t, tool.toolId))
      .then(
        (media) => live && fill(media.imageUrls ?? [], media.videoUrls ?? []),
        (err) => {
          console.error("Failed to fetch media URLs:", err);
          if (live) fill([], []);
        },
      )
      .finally(() => live && setMediaLoading(false));
    return () => {
      live = false;
    };
    // Filled at each opening only: a refetched list while the dialog is open
    // must not wipe what the user did or the outcome shown.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, tool.toolId, reset]);

  // After every render: a save asked for while the media still load goes
  // once they are in, with the form as it is then.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (saveWaiting && !mediaLoading) {
      setSaveWaiting(false);
      void submit();
    }
  });

  if (!open) return null;
  const imageTotal = images.length;
  const videoTotal = currentVideos.length + newVideos.length;

  function chooseImages(files: File[]) {
    const error = imageChoiceError(imageTotal, files, "edit");
    setErrors((e) => ({ ...e, image: error }));
    if (error) return;
    for (const file of files) {
      readDataUrl(file)
        .then((url) => setImages((list) => [...list, { id: newImageId(), url, isNew: true, file }]))
        .catch((err) => console.error("Failed to read image:", err));
    }
  }

  function chooseVideos(files: File[]) {
    const error = videoChoiceError(videoTotal, files, "edit");
    setErrors((e) => ({ ...e, video: error }));
    if (!error) setNewVideos((list) => [...list, ...files]);
  }

  async function submit() {
    const found = checkInfo({ name, description, version });
    setErrors(found);
    if (Object.keys(found).length > 0) {
      showFirstFault();
      return;
    }
    if (mediaLoading) {
      setSaveWaiting(true);
      return;
    }
    let zipData: Uint8Array | undefined;
    if (replacement) {
      try {
        zipData = await call("zip_tool_files", { toolId: replacement });
      } catch (err) {
        console.error("Update failed:", err);
        return;
      }
    }
    const fresh = images.filter((i) => i.isNew && i.file);
    setProgress(null);
    change.mutate(
      {
        toolId: tool.toolId,
        request: {
          name: name.trim(),
          description: description.trim(),
          version: version.trim(),
          zipFile: zipData ? "true" : undefined,
          imageCount: fresh.length,
          videoCount: newVideos.length,
          imageOrder: images.map((i) => (i.isNew ? { type: "new" as const } : { type: "existing" as const, s3Key: i.s3Key! })),
          keepVideoKeys: currentVideos.map((v) => v.key),
        },
        zipData,
        imageFiles: fresh.map((i) => i.file!),
        videoFiles: newVideos,
      },
      {
        onSuccess: () => setTimeout(props.onClose, 1500),
        onError: (err) => console.error("Update failed:", err),
      },
    );
  }

  const errorText = change.error ? errorMessageOr(change.error, "Update failed. Please try again.") : null;
  const replacements = savedTools.filter((t) => t.softwareType === tool.softwareType);

  return (
    <ChangeDialog
      label="Edit tool"
      title="Edit Tool"
      subtitle="Update tool information and files"
      onClose={props.onClose}
      onSubmit={submit}
      busy={busy}
      done={done}
      texts={["Save Changes", "Saving...", "Saved!"]}
      error={errorText}
      success={done ? "Tool updated successfully!" : null}
      progress={change.isPending && <UploadProgressBar progress={progress} />}
    >
      <section className="space-y-2">
        <h3 className="font-semibold">Basic Information</h3>
        <TextField label="Tool Name" required placeholder="e.g., Wall Generator" value={name} disabled={locked} onChange={setName} error={errors.name} />
        <TextField
          label="Description"
          required
          multiline
          placeholder="Describe what this tool does..."
          value={description}
          disabled={locked}
          onChange={setDescription}
          error={errors.description}
        />
        <TextField label="Version" required placeholder="e.g., 1.0.1" value={version} disabled={locked} onChange={setVersion} error={errors.version} />
        {!errors.version && <p className="text-xs opacity-70">{"Current version: " + tool.version}</p>}
      </section>

      <section className="space-y-2">
        <h3 className="font-semibold">
          Update Tool Files <span className="badge badge-ghost badge-sm">Optional</span>
        </h3>
        <label className="block">
          <span className="text-sm">Select from My Tools</span>
          <select className="select select-bordered w-full" value={replacement} disabled={locked} onChange={(e) => setReplacement(e.target.value)}>
            <option value="">Keep existing files</option>
            {replacements.map((t) => (
              <option key={t.id} value={t.id}>
                {t.name}
              </option>
            ))}
          </select>
        </label>
        <p className="text-xs opacity-70">Select a tool from My Tools to replace the existing files</p>
      </section>

      <section className="space-y-3">
        <h3 className="flex items-center gap-2 font-semibold">
          Media <span className="badge badge-ghost badge-sm">Optional</span>
          {mediaLoading && <span className="loading loading-spinner loading-sm" aria-label="Loading media" />}
        </h3>
        <div className="space-y-2">
          <MediaHeading label="Images" count={`${imageTotal}/${MAX_IMAGES}`} note="PNG/JPG, max 2MB each" />
          <ImageChooser disabled={locked || mediaLoading || imageTotal >= MAX_IMAGES} onFiles={chooseImages} />
          <FieldError text={errors.image} />
          {images.length > 0 && (
            <>
              <p className="text-sm">Images (drag to reorder):</p>
              <SortableGrid items={images} distance={8} onReorder={setImages}>
                {(image, i) => (
                  <SortableImageThumb
                    key={image.id}
                    image={image}
                    index={i}
                    disabled={locked}
                    onRemove={(at) => setImages((list) => list.filter((_, j) => j !== at))}
                  />
                )}
              </SortableGrid>
            </>
          )}
        </div>
        <div className="space-y-2">
          <MediaHeading label="Add Videos" count={`Current: ${currentVideos.length}, Adding: ${newVideos.length}`} note="MP4, max 10MB each" />
          <VideoChooser disabled={locked || mediaLoading || videoTotal >= MAX_VIDEOS} onFiles={chooseVideos} />
          <FieldError text={errors.video} />
          {newVideos.length > 0 && (
            <>
              <p className="text-sm">New Videos to Add:</p>
              <VideoFileList files={newVideos} disabled={locked} onRemove={(i) => setNewVideos((l) => l.filter((_, j) => j !== i))} />
            </>
          )}
          {currentVideos.length > 0 && (
            <>
              <p className="text-sm">Current Videos:</p>
              <ul className="space-y-1">
                {currentVideos.map((v, i) => (
                  <li key={v.key} className="bg-base-200 flex items-center justify-between gap-2 rounded px-2 py-1 text-sm" data-testid="current-video">
                    <span className="truncate">{`Video ${i + 1}: ${addressName(v.url ?? v.key)}`}</span>
                    <button
                      type="button"
                      className="btn btn-ghost btn-xs"
                      aria-label={`Remove video ${i + 1}`}
                      disabled={locked}
                      onClick={() => setCurrentVideos((l) => l.filter((_, j) => j !== i))}
                    >
                      Remove
                    </button>
                  </li>
                ))}
              </ul>
            </>
          )}
        </div>
      </section>
    </ChangeDialog>
  );
}
