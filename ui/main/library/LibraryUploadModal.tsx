// Publishes one of the user's local tools to the library. The form's content
// lives with the library view, so it survives closing and opening again.
import { useEffect, useRef, useState } from "react";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { CLOUD_REQUEST } from "../../shared/queryClient";
import { errorMessageOr } from "../../shared/errorText";
import { call } from "../../shared/commands";
import { executeWithTokenRefresh, useStore } from "../app/store";
import type { SavedTool } from "../../shared/types";
import { publishRunner, type PublishInput } from "../../shared/library/actions";
import { libraryApi } from "../../shared/library/client";
import type { UserClaims } from "../../shared/library/claims";
import { capitalize, checkUploadForm, imageChoiceError, MAX_IMAGES, MAX_VIDEOS, videoChoiceError, type FormErrors } from "../../shared/library/logic";
import { useUserClaims } from "./useUserClaims";
import { ChangeDialog, FieldError, MediaHeading, Required, showFirstFault, TextField } from "./DialogParts";
import {
  ImageChooser,
  newImageId,
  readDataUrl,
  SortableGrid,
  SortableImagePreview,
  UploadProgressBar,
  VideoChooser,
  VideoFileList,
} from "./MediaPickers";
import { LIBRARY_TOOLS_KEY } from "./useLibraryTools";

export interface ImageItem {
  id: string;
  file: File;
  preview: string;
}

export interface UploadForm {
  toolId: string;
  name: string;
  description: string;
  softwareType: string;
  version: string;
  tier: string;
  tierChosen: boolean;
  organizationId: string;
  images: ImageItem[];
  videos: File[];
  errors: FormErrors;
}

export function startTier(claims: UserClaims | undefined): string {
  return claims?.canUploadToPublicAdvanced ? "public" : "private";
}

export function emptyUploadForm(claims: UserClaims | undefined): UploadForm {
  return {
    toolId: "",
    name: "",
    description: "",
    softwareType: "revit",
    version: "",
    tier: startTier(claims),
    tierChosen: false,
    organizationId: "",
    images: [],
    videos: [],
    errors: {},
  };
}

// The form fields taken over from a chosen local tool.
export function fillFromTool(form: UploadForm, tool: SavedTool): UploadForm {
  return { ...form, toolId: tool.id, name: tool.name, description: tool.description ?? "", softwareType: tool.softwareType, version: "" };
}

export function useLibraryUpload(onProgress: (done: number, total: number) => void) {
  const queryClient = useQueryClient();
  const run = useRef(publishRunner(executeWithTokenRefresh, libraryApi)).current;
  return useMutation({
    mutationFn: (input: PublishInput) => run(input, onProgress),
    onSuccess: () => queryClient.invalidateQueries({ queryKey: [LIBRARY_TOOLS_KEY] }),
    ...CLOUD_REQUEST,
  });
}

type SetForm = (change: (form: UploadForm) => UploadForm) => void;

export default function LibraryUploadModal(props: { open: boolean; onClose: () => void; form: UploadForm; setForm: SetForm }) {
  const { form, setForm } = props;
  const savedTools = useStore((s) => s.savedTools);
  const { data: claims } = useUserClaims();
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const upload = useLibraryUpload((done, total) => setProgress({ done, total }));
  const busy = upload.isPending;
  const done = upload.isSuccess;
  const locked = busy || done;
  const { reset } = upload;
  useEffect(() => {
    if (props.open) reset();
  }, [props.open, reset]);

  if (!props.open) return null;
  const set = (fields: Partial<UploadForm>) => setForm((f) => ({ ...f, ...fields }));
  const setError = (key: keyof FormErrors, text: string | undefined) => setForm((f) => ({ ...f, errors: { ...f.errors, [key]: text } }));

  function chooseImages(files: File[]) {
    const error = imageChoiceError(form.images.length, files, "upload");
    setError("image", error);
    if (error) return;
    for (const file of files) {
      readDataUrl(file)
        .then((preview) => setForm((f) => ({ ...f, images: [...f.images, { id: newImageId(), file, preview }] })))
        .catch((err) => console.error("Failed to read image:", err));
    }
  }

  function chooseVideos(files: File[]) {
    const error = videoChoiceError(form.videos.length, files, "upload");
    setError("video", error);
    if (!error) setForm((f) => ({ ...f, videos: [...f.videos, ...files] }));
  }

  async function submit() {
    const errors = checkUploadForm(form);
    set({ errors });
    if (Object.keys(errors).length > 0) {
      showFirstFault();
      return;
    }
    let zip: Uint8Array;
    try {
      zip = await call("zip_tool_files", { toolId: form.toolId });
    } catch (err) {
      console.error("Upload failed:", err);
      return;
    }
    const tier = form.tier;
    setProgress(null);
    upload.mutate(
      {
        name: form.name.trim(),
        description: form.description.trim(),
        softwareType: form.softwareType,
        version: form.version.trim(),
        tier,
        organizationId: tier === "private" ? form.organizationId.trim() : undefined,
        zipFile: "true",
        imageCount: form.images.length,
        videoCount: form.videos.length,
        zipData: zip,
        imageFiles: form.images.map((i) => i.file),
        videoFiles: form.videos,
      },
      {
        onSuccess: () => {
          setForm(() => emptyUploadForm(claims));
          setTimeout(props.onClose, 1500);
        },
        onError: (err) => console.error("Upload failed:", err),
      },
    );
  }

  const errorText = upload.error ? errorMessageOr(upload.error, "Upload failed. Please try again.") : null;
  const chosen = form.toolId !== "";
  const tiers: [string, string][] = [];
  if (claims?.canUploadToPublicAdvanced) tiers.push(["public", "🌍 Public (Free for all users)"], ["advanced", "⭐ Advanced"]);
  if (claims?.canUploadToPrivate) tiers.push(["private", "🔒 Private (Organization only)"]);

  return (
    <ChangeDialog
      label="Upload tool"
      title="Upload Tool to Library"
      subtitle="Share your tool with the community or your organization"
      onClose={props.onClose}
      onSubmit={submit}
      busy={busy}
      done={done}
      texts={["Upload Tool", "Uploading...", "Uploaded!"]}
      error={errorText}
      success={done ? "Tool uploaded successfully!" : null}
      progress={busy && <UploadProgressBar progress={progress} />}
    >
      <section className="space-y-2">
        <h3 className="font-semibold">Tool Selection</h3>
        <label className="block">
          <span className="text-sm">
            Select Tool from My Tools <Required />
          </span>
          <select
            className="select select-bordered w-full"
            aria-invalid={form.errors.tool ? true : undefined}
            value={form.toolId}
            disabled={locked}
            onChange={(e) => {
              const tool = savedTools.find((t) => t.id === e.target.value);
              setForm((f) => (tool ? fillFromTool(f, tool) : { ...f, toolId: "" }));
            }}
          >
            <option value="">Choose a tool to upload</option>
            {savedTools.map((t) => (
              <option key={t.id} value={t.id}>
                {`${t.name} (${t.softwareType.toUpperCase()})`}
              </option>
            ))}
          </select>
        </label>
        <FieldError text={form.errors.tool} />
      </section>

      <section className="space-y-2">
        <h3 className="font-semibold">Basic Information</h3>
        <TextField
          label="Tool Name"
          required
          placeholder="e.g., Wall Generator"
          value={form.name}
          disabled={!chosen || locked}
          onChange={(name) => set({ name })}
          error={form.errors.name}
        />
        <TextField
          label="Description"
          required
          multiline
          placeholder="Describe what this tool does..."
          value={form.description}
          disabled={!chosen || locked}
          onChange={(description) => set({ description })}
          error={form.errors.description}
        />
      </section>

      <section className="space-y-2">
        <h3 className="font-semibold">Version & Compatibility</h3>
        <div className="grid grid-cols-2 gap-3">
          <label className="block">
            <span className="text-sm">Software Type</span>
            <input className="input input-bordered w-full" readOnly value={capitalize(form.softwareType)} />
          </label>
          <TextField
            label="Version"
            required
            placeholder="e.g., 1.0.0"
            value={form.version}
            disabled={locked}
            onChange={(version) => set({ version })}
            error={form.errors.version}
          />
        </div>
      </section>

      <section className="space-y-2">
        <h3 className="font-semibold">Access Control</h3>
        <label className="block">
          <span className="text-sm">
            Library Tier <Required />
          </span>
          <select
            className="select select-bordered w-full"
            value={form.tier}
            disabled={locked}
            onChange={(e) => set({ tier: e.target.value, tierChosen: true })}
          >
            {tiers.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </label>
        {form.tier === "public" && <p className="text-xs opacity-70">All users can view and download this tool</p>}
        {form.tier === "private" && <p className="text-xs opacity-70">Only members of your organization can access this tool</p>}
        {form.tier === "private" && (
          <TextField
            label="Organization ID"
            required
            placeholder="org-id-123"
            value={form.organizationId}
            disabled={locked}
            onChange={(organizationId) => set({ organizationId })}
            error={form.errors.organizationId}
          />
        )}
      </section>

      <section className="space-y-3">
        <h3 className="font-semibold">
          Media Assets <span className="badge badge-ghost badge-sm">Optional</span>
        </h3>
        <div className="space-y-2">
          <MediaHeading label="Tool Images" count={`${form.images.length}/${MAX_IMAGES}`} note="PNG/JPG, max 2MB each" />
          <ImageChooser disabled={locked || form.images.length >= MAX_IMAGES} onFiles={chooseImages} />
          <FieldError text={form.errors.image} />
          {form.images.length > 0 && (
            <SortableGrid items={form.images} distance={0} onReorder={(images) => set({ images })}>
              {(image, i) => (
                <SortableImagePreview
                  key={image.id}
                  image={image}
                  index={i}
                  disabled={locked}
                  onRemove={(id) => setForm((f) => ({ ...f, images: f.images.filter((x) => x.id !== id) }))}
                />
              )}
            </SortableGrid>
          )}
        </div>
        <div className="space-y-2">
          <MediaHeading label="Demo Videos" count={`${form.videos.length}/${MAX_VIDEOS}`} note="MP4, max 10MB each" />
          <VideoChooser disabled={locked || form.videos.length >= MAX_VIDEOS} onFiles={chooseVideos} />
          <FieldError text={form.errors.video} />
          <VideoFileList
            files={form.videos}
            disabled={locked}
            onRemove={(i) => setForm((f) => ({ ...f, videos: f.videos.filter((_, j) => j !== i) }))}
          />
        </div>
      </section>
    </ChangeDialog>
  );
}
