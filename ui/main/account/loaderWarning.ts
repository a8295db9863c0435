// Whether the user menu marks "Settings": some host program's loader is
// installed in only some versions or is out of date.

interface StatusLike {
  statuses?: { overall_status?: string }[];
}

export function loaderNeedsAttention(all: StatusLike | null | undefined): boolean {
  return (all?.statuses ?? []).some((s) => s.overall_status === "partial" || s.overall_status === "needs_update");
}
