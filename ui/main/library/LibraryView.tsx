// The main window's library view: the published tools, page by page, with a
// search over the loaded pages and filters by host program and organization.
import { useEffect, useMemo, useRef, useState } from "react";
import { AlertCircle, RefreshCw, Search, Upload } from "lucide-react";
import { errorMessageOr } from "../../shared/errorText";
import { useStore } from "../app/store";
import { searchTools } from "../../shared/library/logic";
import { useUserClaims } from "./useUserClaims";
import LibraryToolCard from "./LibraryToolCard";
import LibraryUploadModal, { emptyUploadForm, fillFromTool, startTier, type UploadForm } from "./LibraryUploadModal";
import { useLibraryTools, type LibraryListFilter } from "./useLibraryTools";

const softwareChoices: [string, string][] = [
  ["all", "All Software"],
  ["blender", "Blender"],
  ["sketchup", "SketchUp"],
  ["revit", "Revit"],
  ["rhino", "Rhino"],
];

export default function LibraryView() {
  const { data: claims } = useUserClaims();
  const savedTools = useStore((s) => s.savedTools);
  const [search, setSearch] = useState("");
  const [software, setSoftware] = useState("all");
  const [orgOnly, setOrgOnly] = useState(false);
  const [uploadOpen, setUploadOpen] = useState(false);
  const [form, setForm] = useState<UploadForm>(() => emptyUploadForm(claims));

  // The start tier follows the claims until the user picks one.
  useEffect(() => {
    setForm((f) => (f.tierChosen || f.tier === startTier(claims) ? f : { ...f, tier: startTier(claims) }));
  }, [claims]);

  // A reload of the saved tools fills the form again from the chosen tool.
  const lastTools = useRef(savedTools);
  useEffect(() => {
    if (lastTools.current === savedTools) return;
    lastTools.current = savedTools;
    setForm((f) => {
      const tool = f.toolId ? savedTools.find((t) => t.id === f.toolId) : undefined;
      return tool ? fillFromTool(f, tool) : f;
    });
  }, [savedTools]);

  const filter: LibraryListFilter = {};
  if (software !== "all") filter.softwareType = software;
  if (orgOnly && claims?.organizationId) filter.organizationId = claims.organizationId;
  const query = useLibraryTools(filter);
  const { data, hasNextPage, isFetchingNextPage, fetchNextPage } = query;

  const allTools = useMemo(() => (data?.pages ?? []).flatMap((p) => p.items ?? []), [data]);
  const shown = useMemo(() => searchTools(allTools, search), [allTools, search]);

  const marker = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const node = marker.current;
    if (!node || typeof IntersectionObserver === "undefined") return;
    const watch = new IntersectionObserver(
      (entries) => {
        if (entries[0]?.isIntersecting && hasNextPage && !isFetchingNextPage) void fetchNextPage();
      },
      { threshold: 0.1, rootMargin: "200px" },
    );
    watch.observe(node);
    return () => watch.disconnect();
  }, [hasNextPage, isFetchingNextPage, fetchNextPage, query.status]);

  const canUpload = !!(claims?.canUploadToPublicAdvanced || claims?.canUploadToPrivate);

  if (query.isError) {
    return (
      <div className="flex flex-1 flex-col items-center justify-center gap-3 p-8 text-center">
        <AlertCircle className="text-error h-10 w-10" />
        <h2 className="text-xl font-bold">Failed to Load Library</h2>
        <p className="break-words opacity-80">{errorMessageOr(query.error, "Failed to load library tools")}</p>
        <button type="button" className="btn btn-primary" onClick={() => void query.refetch()}>
          Try Again
        </button>
      </div>
    );
  }
  if (query.isPending) {
    return (
      <div className="flex flex-1 flex-col items-center justify-center gap-3 p-8">
        <span className="loading loading-spinner loading-lg" />
        <p className="opacity-70">Loading library...</p>
      </div>
    );
  }

  return (
    <div className="flex min-h-0 flex-1 flex-col overflow-y-auto p-6" data-testid="library-view" data-claims={claims ? "read" : "none"}>
      <div className="mb-4 flex flex-wrap items-center justify-between gap-2">
        <h1 className="text-2xl font-bold">Tool Library</h1>
        <div className="flex gap-2">
          {canUpload && (
            <button type="button" className="btn btn-primary btn-sm" onClick={() => setUploadOpen(true)}>
              <Upload className="h-4 w-4" />
              Upload Tool
            </button>
          )}
          <button type="button" className="btn btn-sm" onClick={() => void query.refetch()}>
            <RefreshCw className={`h-4 w-4 ${query.isRefetching && !isFetchingNextPage ? "animate-spin" : ""}`} />
            Refresh
          </button>
        </div>
      </div>
      <div className="mb-4 flex flex-wrap items-center gap-3">
        <label className="input input-bordered input-sm flex min-w-56 flex-1 items-center gap-2">
          <Search className="h-4 w-4 opacity-60" />
          <input type="text" className="grow" placeholder="Search tools..." value={search} onChange={(e) => setSearch(e.target.value)} />
        </label>
        {claims?.organizationId && (
          <label className="label cursor-pointer gap-2">
            <input type="checkbox" className="toggle toggle-sm" checked={orgOnly} onChange={(e) => setOrgOnly(e.target.checked)} />
            <span>{(claims.organizationName || "Organization") + " Tools"}</span>
          </label>
        )}
        <select className="select select-bordered select-sm" aria-label="Software" value={software} onChange={(e) => setSoftware(e.target.value)}>
          {softwareChoices.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </div>
      {shown.length === 0 ? (
        <div className="flex flex-col items-center gap-1 py-16 text-center">
          <p className="text-lg font-semibold">No tools found</p>
          <p className="opacity-70">Try adjusting your search or filter criteria</p>
        </div>
      ) : (
        <div className="grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-3" data-testid="library-grid">
          {shown.map((tool) => (
            <LibraryToolCard key={tool.toolId} tool={tool} />
          ))}
        </div>
      )}
      <div ref={marker} className="h-1" data-testid="library-end" />
      {isFetchingNextPage && (
        <div className="flex justify-center py-4">
          <span className="loading loading-spinner" aria-label="Loading more tools" />
        </div>
      )}
      <LibraryUploadModal open={uploadOpen} onClose={() => setUploadOpen(false)} form={form} setForm={setForm} />
    </div>
  );
}
