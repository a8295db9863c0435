// The image and video choosers and the draggable image tiles of the publish
// and edit forms.
import { useEffect, useRef, useState, type ReactNode } from "react";
import {
  closestCenter,
  DndContext,
  KeyboardSensor,
  PointerSensor,
  useSensor,
  useSensors,
  type DragEndEvent,
} from "@dnd-kit/core";
import { arrayMove, rectSortingStrategy, SortableContext, sortableKeyboardCoordinates, useSortable } from "@dnd-kit/sortable";
import { CSS } from "@dnd-kit/utilities";
import { GripVertical, ImageOff, ImagePlus, Video, X } from "lucide-react";
import { isAllowedRemoteUrl } from "../../shared/library/LibraryApi";
import { megabytes } from "../../shared/library/logic";

export function readDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

export function newImageId(): string {
  return `new-${Date.now()}-${Math.random()}`;
}

function ChooserArea(props: {
  accept: string;
  disabled: boolean;
  onFiles: (files: File[]) => void;
  title: string;
  hint: string;
  icon: ReactNode;
  label: string;
}) {
  const input = useRef<HTMLInputElement>(null);
  return (
    <>
      <button
        type="button"
        className={`border-base-300 flex w-full flex-col items-center gap-1 rounded-lg border-2 border-dashed p-4 ${props.disabled ? "cursor-not-allowed opacity-50" : "hover:border-primary"}`}
        disabled={props.disabled}
        onClick={() => input.current?.click()}
      >
        {props.icon}
        <span className="text-sm font-medium">{props.title}</span>
        <span className="text-xs opacity-70">{props.hint}</span>
      </button>
      <input
        ref={input}
        type="file"
        className="hidden"
        aria-label={props.label}
        accept={props.accept}
        multiple
        disabled={props.disabled}
        onChange={(e) => {
          const files = Array.from(e.target.files ?? []);
          e.target.value = "";
          if (files.length) props.onFiles(files);
        }}
      />
    </>
  );
}

export function ImageChooser({ disabled, onFiles }: { disabled: boolean; onFiles: (files: File[]) => void }) {
  return (
    <ChooserArea
      accept="image/png,image/jpeg"
      disabled={disabled}
      onFiles={onFiles}
      title="Click to upload images"
      hint="PNG or JPG (max. 2MB each)"
      label="Choose images"
      icon={<ImagePlus className="h-6 w-6 opacity-60" />}
    />
  );
}

export function VideoChooser({ disabled, onFiles }: { disabled: boolean; onFiles: (files: File[]) => void }) {
  return (
    <ChooserArea
      accept="video/mp4"
      disabled={disabled}
      onFiles={onFiles}
      title="Click to upload videos"
      hint="MP4 videos (max. 10MB each)"
      label="Choose videos"
      icon={<Video className="h-6 w-6 opacity-60" />}
    />
  );
}

export interface TileImage {
  id: string;
  url?: string;
  isNew?: boolean;
}

// A grid of tiles that reorder by drag or keyboard; `distance` is how far the
// pointer must move before a drag starts.
export function SortableGrid<T extends { id: string }>(props: {
  items: T[];
  onReorder: (items: T[]) => void;
  distance: number;
  children: (item: T, index: number) => ReactNode;
}) {
  const sensors = useSensors(
    useSensor(PointerSensor, props.distance > 0 ? { activationConstraint: { distance: props.distance } } : undefined),
    useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }),
  );
  function onDragEnd(e: DragEndEvent) {
    const { active, over } = e;
    if (!over || active.id === over.id) return;
    const from = props.items.findIndex((i) => i.id === active.id);
    const to = props.items.findIndex((i) => i.id === over.id);
    if (from < 0 || to < 0) return;
    props.onReorder(arrayMove(props.items, from, to));
  }
  return (
    <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
      <SortableContext items={props.items.map((i) => i.id)} strategy={rectSortingStrategy}>
        <div className="grid grid-cols-3 gap-2 sm:grid-cols-5" data-testid="image-tiles">
          {props.items.map((item, i) => props.children(item, i))}
        </div>
      </SortableContext>
    </DndContext>
  );
}

function Tile(props: {
  id: string;
  src?: string;
  alt: string;
  dragDisabled: boolean;
  removeDisabled: boolean;
  onRemove: () => void;
  badges?: ReactNode;
}) {
  const { attributes, listeners, setNodeRef, setActivatorNodeRef, transform, transition, isDragging } = useSortable({
    id: props.id,
    disabled: props.dragDisabled,
  });
  // A picture that does not load leaves the tile's name in its place.
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [props.src]);
  const src = props.src && (props.src.startsWith("data:") || isAllowedRemoteUrl(props.src)) && !failed ? props.src : undefined;
  return (
    <div
      ref={setNodeRef}
      style={{ transform: CSS.Transform.toString(transform), transition, opacity: isDragging ? 0.5 : 1 }}
      className="group bg-base-200 relative aspect-square overflow-hidden rounded"
      data-testid="image-tile"
    >
      {src ? (
        <img
          src={src}
          alt={props.alt}
          className="h-full w-full object-cover"
          referrerPolicy="no-referrer"
          crossOrigin={src.startsWith("data:") ? undefined : "anonymous"}
          onError={() => setFailed(true)}
          // An answer that is no picture can end as a "load" of nothing.
          onLoad={(e) => e.currentTarget.naturalWidth === 0 && setFailed(true)}
          ref={(img) => {
            if (img?.complete && img.naturalWidth === 0 && img.currentSrc) setFailed(true);
          }}
        />
      ) : (
        <div role="img" aria-label={props.alt} className="flex h-full w-full flex-col items-center justify-center gap-1 text-xs" data-testid="image-placeholder">
          <ImageOff className="h-6 w-6" aria-hidden="true" />
          {props.alt}
        </div>
      )}
      <button
        type="button"
        ref={setActivatorNodeRef}
        {...attributes}
        {...listeners}
        aria-label={`Drag ${props.alt}`}
        disabled={props.dragDisabled}
        className="btn btn-xs btn-square absolute top-1 left-1 cursor-grab opacity-0 group-hover:opacity-100 focus:opacity-100"
      >
        <GripVertical className="h-3 w-3" />
      </button>
      <button
        type="button"
        aria-label={`Remove ${props.alt}`}
        disabled={props.removeDisabled}
        onClick={props.onRemove}
        className="btn btn-xs btn-circle btn-error absolute top-1 right-1"
      >
        <X className="h-3 w-3" />
      </button>
      {props.badges && <div className="absolute bottom-1 left-1 flex gap-1">{props.badges}</div>}
    </div>
  );
}

// An image of the publish form; removed by its id.
export function SortableImagePreview(props: {
  image: { id: string; preview: string };
  index: number;
  onRemove: (id: string) => void;
  disabled: boolean;
}) {
  return (
    <Tile
      id={props.image.id}
      src={props.image.preview}
      alt={`Preview ${props.index + 1}`}
      dragDisabled={props.disabled}
      removeDisabled={props.disabled}
      onRemove={() => props.onRemove(props.image.id)}
    />
  );
}

// An image of the edit form; removed by its position.
export function SortableImageThumb(props: {
  image: TileImage;
  index: number;
  onRemove: (index: number) => void;
  disabled: boolean;
}) {
  return (
    <Tile
      id={props.image.id}
      src={props.image.url}
      alt={`Image ${props.index + 1}`}
      dragDisabled={false}
      removeDisabled={props.disabled}
      onRemove={() => props.onRemove(props.index)}
      badges={
        <>
          {props.image.isNew && <span className="badge badge-success badge-xs">New</span>}
          <span className="badge badge-neutral badge-xs">{props.index + 1}</span>
        </>
      }
    />
  );
}

export function VideoFileList({ files, onRemove, disabled }: { files: File[]; onRemove: (i: number) => void; disabled: boolean }) {
  return (
    <ul className="space-y-1">
      {files.map((f, i) => (
        <li key={i} className="bg-base-200 flex items-center justify-between gap-2 rounded px-2 py-1 text-sm" data-testid="new-video">
          <span className="truncate">{f.name}</span>
          <span className="flex shrink-0 items-center gap-2">
            <span className="opacity-70">{megabytes(f.size)}</span>
            <button type="button" className="btn btn-ghost btn-xs" aria-label={`Remove ${f.name}`} disabled={disabled} onClick={() => onRemove(i)}>
              <X className="h-3 w-3" />
            </button>
          </span>
        </li>
      ))}
    </ul>
  );
}

export function UploadProgressBar({ progress }: { progress: { done: number; total: number } | null }) {
  if (!progress || progress.total === 0) return <progress className="progress progress-primary w-full" aria-label="Upload progress" />;
  return (
    <div className="space-y-1">
      <progress className="progress progress-primary w-full" aria-label="Upload progress" value={progress.done} max={progress.total} />
      <p className="text-xs opacity-70">{`Files sent: ${progress.done}/${progress.total}`}</p>
    </div>
  );
}
