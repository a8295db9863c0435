// A host program's logo, or its initial when the picture does not load.
import { useState } from "react";
import { softwareLabel } from "../../shared/softwareLabel";
import { softwareLogo } from "./software";

export function SoftwareLogo({ software, className }: { software: string; className: string }) {
  const [broken, setBroken] = useState(false);
  if (broken) return <span className={className + " flex items-center justify-center font-bold"}>{softwareLabel(software).charAt(0)}</span>;
  return <img src={softwareLogo(software)} alt="" className={className + " object-contain"} onError={() => setBroken(true)} />;
}
